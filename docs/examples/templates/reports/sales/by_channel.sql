select c.name as channel, count(*) as orders
from orders o
join {{ ref('channels') }} c on c.id = o.channel_id
where o.ordered_at >= '{{ date_range('2025-01-01', run.date).first_day }}'
group by c.name
