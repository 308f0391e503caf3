select 1
from t
where {{ nope }}
