select * from {{ ref('pong') }}
