select 1;

-- note one
-- note two
delete from t;
