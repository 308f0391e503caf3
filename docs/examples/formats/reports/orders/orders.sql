select id, customer, amount, region from orders
