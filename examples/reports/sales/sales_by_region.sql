select o.region_code as region,
       count(*) as orders,
       sum(o.amount) as revenue,
       min(o.ordered_on) as first_order,
       max(o.ordered_at) as last_order_at
from orders o
group by o.region_code
order by o.region_code
