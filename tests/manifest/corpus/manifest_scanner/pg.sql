--
-- PostgreSQL database dump
--

\restrict k
COPY public."a ""b"" (c)" (x, "y z") FROM stdin;
1	\N
2	q\\.
\.

-- PostgreSQL database dump complete
--

\unrestrict k
