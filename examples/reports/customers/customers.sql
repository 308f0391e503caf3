select c.id, c.name, c.email, c.region_code as region, c.signed_up
from customers c
order by c.id
