// tidewell.logging: one named logger per logging module, writing one line
// format to standard error at the level named by LOGLEVEL.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <string>

#include "common/checks.hpp"
#include "common/function.hpp"
#include "common/globals.hpp"
#include "common/object.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

// Bound to the module at import, so get_logger reads LOGLEVEL, CONSOLE_LOG_FORMATTER and
// CustomAdapter as set in the module init below.
Globals G;

// CustomAdapter.process: move a truthy `extra` out of the call's keywords and
// onto the end of the message.
py::object process(Bound& a) {
    py::handle msg = a[1];
    py::object kwargs = a[2];
    check_str("msg", msg);
    // Popping with a None default means a call without extra passes through, and the key never
    // reaches the logger as a keyword.
    py::object extra = kwargs.attr("pop")("extra", py::none());
    py::object message = py::reinterpret_borrow<py::object>(msg);
    // An empty or None extra leaves the message unchanged; otherwise, e.g. extra {"sql": "SELECT
    // 1"} turns "Executing SQL" into "Executing SQL | {'sql': 'SELECT 1'}".
    if (truth(extra)) message = msg + py::str(" | ") + py::str(extra);
    return py::make_tuple(message, kwargs);
}

py::object get_logger(Bound& a) {
    py::handle logger_name = a[0];
    check_str("logger_name", logger_name);
    py::module_ logging = py::module_::import("logging");
    py::object console_handler = logging.attr("StreamHandler")(py::arg("stream") = py::module_::import("sys").attr("stderr"));
    console_handler.attr("setFormatter")(G["CONSOLE_LOG_FORMATTER"]);
    py::object logger = logging.attr("getLogger")(logger_name);
    logger.attr("setLevel")(G["LOGLEVEL"]);
    // Without this, records would also reach any handlers on the root logger and print twice.
    logger.attr("propagate") = false;
    // getLogger returns the same logger for a name, so repeated calls would otherwise stack
    // handlers and repeat each line; after this, each call leaves one console handler.
    if (logger.attr("hasHandlers")().cast<bool>()) logger.attr("handlers").attr("clear")();
    logger.attr("addHandler")(console_handler);
    py::dict own_extra;
    own_extra["extra"] = py::none();
    return G["CustomAdapter"](logger, own_extra);
}

}  // namespace

PYBIND11_MODULE(logging, m) {
    G.bind(m);
    m.doc() = "Logging formatting";

    py::module_ logging = py::module_::import("logging");

    const char* env = std::getenv("LOGLEVEL");
    // Upper-cased so that, e.g., LOGLEVEL=debug gives "DEBUG", a level name setLevel accepts;
    // unset means INFO.
    m.attr("LOGLEVEL") = py::str(env ? env : "INFO").attr("upper")();
    m.attr("CONSOLE_LOG_FORMATTER") =
        logging.attr("Formatter")("%(asctime)s | %(name)s | %(levelname)s | %(funcName)s:%(lineno)d | %(message)s",
                                  py::arg("datefmt") = "%Y-%m-%d %H:%M:%S");
    py::object base = logging.attr("LoggerAdapter");
    // Exposed under this name so the "_LoggerAdapter" return annotation of get_logger resolves in
    // the module.
    m.attr("_LoggerAdapter") = base;

    py::object adapter = make_class(m, "CustomAdapter", py::make_tuple(base), "Custom logging adapter to capture extra field");
    annotate(method(adapter, "process", nullptr, {arg("self"), arg("msg"), arg("kwargs")}, process),
             {{"msg", "str"}, {"kwargs", "Any"}, {"return", "Tuple[str, Any]"}});

    annotate(def(m, "get_logger", nullptr, {arg("logger_name")}, get_logger),
             {{"logger_name", "str"}, {"return", "_LoggerAdapter"}});
    py::list all;
    all.append("get_logger");
    m.attr("__all__") = all;
}
