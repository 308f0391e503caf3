select order_id, {{ common.cents('amount') }} as amount_cents
from refunds
where region = '{{ var('region') }}'
