"""BigQuery dialect of the query templates."""
