select 1;
update    some_table
   set a_column = 1,   another_column = 2, third = 3 where id in (1, 2, 3)
