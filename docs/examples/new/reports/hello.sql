select 'hello' as greeting
