select *
from {{ ref('orders') }}
join {{ ref("nowhere") }} using (id)
