/*M!999999\- enable the sandbox mode */ 
-- MariaDB dump 10.19
DELIMITER ;;
INSERT INTO `a` VALUES (1);;
DELIMITER ;
-- Dumping data for table `e`
INSERT INTO `t``x` VALUES
(1,'a\'b()',NULL),
(2,_binary '\0;',0x28);
-- Dump completed on 2026
