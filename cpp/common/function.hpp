// Public callables and plain Python classes made from C++.
//
// Every public function takes (*args, **kwargs) and binds them through a
// Signature (args.hpp), so argument errors read like the interpreter's.
// Classes are ordinary Python classes made with type(name, bases, ns): base
// object (or the named standard base), an instance __dict__, assignable
// attributes, no hidden base; their methods are C++ functions set on them.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string_view>
#include <utility>

#include "common/args.hpp"

namespace tw {
namespace py = pybind11;

using Impl = std::function<py::object(Bound&)>;

namespace detail {
inline auto binder(Signature sig, Impl impl) {
    return [sig = std::move(sig), impl = std::move(impl)](py::args args, py::kwargs kwargs) -> py::object {
        Bound bound = sig.bind(args, kwargs);
        return impl(bound);
    };
}
inline py::object doc_or_none(const char* doc) { return doc ? py::object(py::str(doc)) : py::object(py::none()); }
}  // namespace detail

// A module-level function: m.<name>(...) with the given documentation text.
inline py::object def(py::module_& m, const char* name, const char* doc, std::vector<Param> params, Impl impl,
                      bool extra_kwargs = false) {
    py::cpp_function f(detail::binder(Signature(name, std::move(params), extra_kwargs), std::move(impl)),
                       py::name(name), py::doc(doc), py::scope(m), py::sibling(py::getattr(m, name, py::none())));
    m.attr(name) = f;
    return f;
}

inline std::string qualified(py::handle cls, const char* name) {
    return py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
}

// An instance method; params start with "self".
//
// pybind11 dispatches any function named __init__ as the constructor of one of
// its own classes, which a plain class is not.  An __init__ is therefore made
// under another name and then given its own (pybind11 does not read the
// method table's name when it dispatches).
inline py::object method(py::object cls, const char* name, const char* doc, std::vector<Param> params, Impl impl,
                         bool extra_kwargs = false) {
    const bool init = std::string_view(name) == "__init__";
    py::cpp_function f(
        detail::binder(Signature(qualified(cls, name), std::move(params), extra_kwargs), std::move(impl)),
        py::name(init ? "init" : name), py::doc(doc), py::is_method(cls));
    if (init) {
        PyObject* func = PyInstanceMethod_GET_FUNCTION(f.ptr());
        reinterpret_cast<PyCFunctionObject*>(func)->m_ml->ml_name = "__init__";
    }
    py::setattr(cls, name, f);
    return f;
}

namespace detail {
// An unbound C++ function object that binds its arguments through `params`;
// `qualname` names it in argument errors.
inline py::cpp_function unbound(const std::string& qualname, const char* name, const char* doc,
                                std::vector<Param> params, Impl impl, bool extra_kwargs = false) {
    return py::cpp_function(binder(Signature(qualname, std::move(params), extra_kwargs), std::move(impl)),
                            py::name(name), py::doc(doc));
}

// cls.<name> = wrap(function): a class method or a static method.
inline py::object wrapped_method(py::object cls, const char* name, const char* doc, std::vector<Param> params,
                                 Impl impl, PyObject* (*wrap)(PyObject*)) {
    py::cpp_function f = unbound(qualified(cls, name), name, doc, std::move(params), std::move(impl));
    py::object descriptor = py::reinterpret_steal<py::object>(wrap(f.ptr()));
    if (!descriptor) throw py::error_already_set();
    py::setattr(cls, name, descriptor);
    return descriptor;
}
}  // namespace detail

// A class method; params start with "cls".
inline py::object classmethod(py::object cls, const char* name, const char* doc, std::vector<Param> params,
                              Impl impl) {
    return detail::wrapped_method(std::move(cls), name, doc, std::move(params), std::move(impl), PyClassMethod_New);
}

// A static method: callable on the class and on an instance alike.
inline py::object staticmethod(py::object cls, const char* name, const char* doc, std::vector<Param> params,
                               Impl impl) {
    return detail::wrapped_method(std::move(cls), name, doc, std::move(params), std::move(impl),
                                  PyStaticMethod_New);
}

// A plain class type(name, bases, {}) with __module__, __qualname__ and
// __doc__ set, bound as m.<name>.
inline py::object make_class(py::module_& m, const char* name, py::tuple bases, const char* doc) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = detail::doc_or_none(doc);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(py::str(name), std::move(bases), ns);
    m.attr(name) = cls;
    return cls;
}

}  // namespace tw
