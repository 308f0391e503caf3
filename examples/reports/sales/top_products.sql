select p.name as product,
       p.category,
       sum(l.quantity) as units,
       sum(l.quantity * p.price) as revenue
from order_lines l
join products p on p.id = l.product_id
group by p.name, p.category
order by revenue desc, product
limit 3
