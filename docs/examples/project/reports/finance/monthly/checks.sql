create temporary table recent as
select * from orders where ordered_at >= current_date - 7
