// tidewell.feature_job_analysis.sql: the package of the SQL template sets,
// one dialect package per database type beneath it.  Loading it only makes
// those packages importable.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(sql, m) {
    m.doc() = "SQL query templates, one package per database type";
}
