select *
from orders
where day = '{{ run.date }}'
