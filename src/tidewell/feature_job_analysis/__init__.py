"""Feature job analysis of one warehouse event table."""
