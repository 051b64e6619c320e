--
-- PostgreSQL database dump
--

\restrict adbWVGbLEAcFn6dT4JBORxDg0WG3rvGbwwGCL0kpcfiumeHhbkKd7TgbkGdmB2W

-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

--
-- Name: a.b; Type: SCHEMA; Schema: -; Owner: postgres
--

CREATE SCHEMA "a.b";


ALTER SCHEMA "a.b" OWNER TO postgres;

SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: weird "q" (x).y; Type: TABLE; Schema: a.b; Owner: postgres
--

CREATE TABLE "a.b"."weird ""q"" (x).y" (
    v text
);


ALTER TABLE "a.b"."weird ""q"" (x).y" OWNER TO postgres;

--
-- Name: Order Lines; Type: TABLE; Schema: public; Owner: postgres
--

CREATE TABLE public."Order Lines" (
    id integer,
    "qty (units)" integer,
    data bytea
);


ALTER TABLE public."Order Lines" OWNER TO postgres;

--
-- Name: customers; Type: TABLE; Schema: public; Owner: postgres
--

CREATE TABLE public.customers (
    id integer NOT NULL,
    name text,
    note text
);


ALTER TABLE public.customers OWNER TO postgres;

--
-- Name: empty_one; Type: TABLE; Schema: public; Owner: postgres
--

CREATE TABLE public.empty_one (
    x integer
);


ALTER TABLE public.empty_one OWNER TO postgres;

--
-- Data for Name: weird "q" (x).y; Type: TABLE DATA; Schema: a.b; Owner: postgres
--

COPY "a.b"."weird ""q"" (x).y" (v) FROM stdin;
\\.
-- PostgreSQL database dump complete
\.


--
-- Data for Name: Order Lines; Type: TABLE DATA; Schema: public; Owner: postgres
--

COPY public."Order Lines" (id, "qty (units)", data) FROM stdin;
1	2	\\xdeadbeef
2	3	\N
\.


--
-- Data for Name: customers; Type: TABLE DATA; Schema: public; Owner: postgres
--

COPY public.customers (id, name, note) FROM stdin;
1	Ann O'Neil	likes (parens), commas; and semicolons
2	multi\nline	tab\\there
3	back\\slash	\N
\.


--
-- Data for Name: empty_one; Type: TABLE DATA; Schema: public; Owner: postgres
--

COPY public.empty_one (x) FROM stdin;
\.


--
-- Name: customers customers_pkey; Type: CONSTRAINT; Schema: public; Owner: postgres
--

ALTER TABLE ONLY public.customers
    ADD CONSTRAINT customers_pkey PRIMARY KEY (id);


--
-- PostgreSQL database dump complete
--

\unrestrict adbWVGbLEAcFn6dT4JBORxDg0WG3rvGbwwGCL0kpcfiumeHhbkKd7TgbkGdmB2W

