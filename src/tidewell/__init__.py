"""tidewell: how the rows of a warehouse event table land over time."""
