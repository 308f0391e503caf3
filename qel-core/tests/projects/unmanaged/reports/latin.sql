select 1;
-- café
delete from t
