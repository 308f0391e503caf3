create or replace temporary view v as select 1;
CREATE TEMP TABLE t (a int);
create table t (a int);
create or replace view v as select 1
