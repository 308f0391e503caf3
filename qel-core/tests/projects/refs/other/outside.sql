select * from {{ ref('unknown_but_unscanned') }}
