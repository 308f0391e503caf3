select 1;
insert into t values (1);
create temp table t2 as select 2;
drop table t2
