// Public callables and plain Python classes made from C++.
//
// Every public function takes (*args, **kwargs) and binds them through a
// Signature (args.hpp), so argument errors read like the interpreter's.
//
// The callable is a small function object of its own (tidewell.function),
// not a builtin: like a Python function it has an attribute dict (__name__,
// __qualname__, __module__, __doc__, __annotations__), reports __defaults__,
// __kwdefaults__ and an inspect.Signature, and binds as a method when it is a
// class attribute.  Methods are therefore plain class attributes; class and
// static methods are the interpreter's classmethod / staticmethod around it.
//
// Classes are ordinary Python classes made with type(name, bases, ns): base
// object (or the named standard base), an instance __dict__, assignable
// attributes, no hidden base.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/pytype.hpp"

namespace tw {
namespace py = pybind11;

using Impl = std::function<py::object(Bound&)>;

// Declared-type texts of a callable's parameters ("return" for its result).
using Annotations = std::vector<std::pair<const char*, const char*>>;

namespace detail {

inline py::object doc_or_none(const char* doc) { return doc ? py::object(py::str(doc)) : py::object(py::none()); }

struct FunctionObject {
    PyObject_HEAD
    PyObject* impl;                              // the C++ callable: binds, then runs
    PyObject* dict;                              // function attributes
    std::shared_ptr<const Signature>* signature;  // for __defaults__ and __signature__
};

inline FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

inline PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(as_function(self)->impl, args, kwargs);
}

// Binds like a Python function: on an instance, a bound method; otherwise itself.
inline PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* function_repr(PyObject* self) {
    PyObject* d = as_function(self)->dict;
    PyObject* q = d ? PyDict_GetItemString(d, "__qualname__") : nullptr;
    if (q) return PyUnicode_FromFormat("<function %S at %p>", q, self);
    return PyUnicode_FromFormat("<function at %p>", self);
}

template <class F>
PyObject* guarded(F&& f) {
    try {
        return f().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

inline PyObject* function_defaults(PyObject* self, void*) {
    return guarded([&] {
        py::list values;
        for (const Param& p : (*as_function(self)->signature)->params())
            if (!p.kw_only && p.default_value) values.append(py::handle(p.default_value));
        return values.empty() ? py::object(py::none()) : py::object(py::tuple(values));
    });
}

inline PyObject* function_kwdefaults(PyObject* self, void*) {
    return guarded([&] {
        py::dict values;
        for (const Param& p : (*as_function(self)->signature)->params())
            if (p.kw_only && p.default_value) values[p.name] = py::handle(p.default_value);
        return values.empty() ? py::object(py::none()) : py::object(values);
    });
}

// inspect.Signature of the parameter list, with the declared-type texts of
// __annotations__; surplus keywords show as **kwargs.
inline PyObject* function_signature(PyObject* self, void*) {
    return guarded([&] {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object empty = parameter.attr("empty");
        py::dict annotations;
        if (PyObject* d = as_function(self)->dict)
            if (PyObject* a = PyDict_GetItemString(d, "__annotations__"); a && PyDict_Check(a))
                annotations = py::reinterpret_borrow<py::dict>(a);
        auto annotation = [&](const char* name) {
            return annotations.contains(name) ? py::object(annotations[name]) : empty;
        };
        const Signature& sig = **as_function(self)->signature;
        py::list params;
        for (const Param& p : sig.params()) {
            py::object kind = parameter.attr(p.kw_only ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
            py::object def = p.default_value ? py::reinterpret_borrow<py::object>(p.default_value) : empty;
            params.append(parameter(p.name, kind, py::arg("default") = def, py::arg("annotation") = annotation(p.name)));
        }
        if (sig.extra_kwargs()) params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params, py::arg("return_annotation") = annotation("return"));
    });
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_function(self)->impl);
    Py_VISIT(as_function(self)->dict);
    return 0;
}

inline int function_clear(PyObject* self) {
    Py_CLEAR(as_function(self)->impl);
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    delete as_function(self)->signature;
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// The function type of this extension module, made on first use; threads that
// reach it meanwhile wait without holding the GIL.
inline PyTypeObject* function_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject*> type;
    return type.call_once_and_store_result([] {
        static PyMemberDef members[] = {
            {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyGetSetDef getset[] = {
            {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
            {"__defaults__", function_defaults, nullptr, nullptr, nullptr},
            {"__kwdefaults__", function_kwdefaults, nullptr, nullptr, nullptr},
            {"__signature__", function_signature, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>("A function implemented in C++.")},
            {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
            {Py_tp_call, reinterpret_cast<void*>(function_call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
            {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
            {Py_tp_members, members},
            {Py_tp_getset, getset},
            {0, nullptr},
        };
        return new_type("tidewell.function", sizeof(FunctionObject), slots);
    }).get_stored();
}

// A function object named `name` / `qualname` (the latter also names it in
// argument errors) whose calls bind through `params` and run `impl`.
inline py::object make_function(const std::string& qualname, const char* name, const char* doc,
                                std::vector<Param> params, Impl impl, bool extra_kwargs, py::object module_name) {
    auto sig = std::make_shared<const Signature>(qualname, std::move(params), extra_kwargs);
    py::cpp_function body(
        [sig, impl = std::move(impl)](py::args args, py::kwargs kwargs) -> py::object {
            Bound bound = sig->bind(args, kwargs);
            return impl(bound);
        },
        // Not the public name: pybind11 would take a body named __init__ for
        // the constructor of one of its own classes.
        py::name("body"));

    auto* f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw py::error_already_set();
    f->impl = body.release().ptr();
    f->dict = nullptr;
    f->signature = new std::shared_ptr<const Signature>(std::move(sig));
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    py::object out = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));

    py::dict attrs;
    attrs["__name__"] = py::str(name);
    attrs["__qualname__"] = py::str(qualname);
    attrs["__module__"] = std::move(module_name);
    attrs["__doc__"] = doc_or_none(doc);
    attrs["__annotations__"] = py::dict();
    f->dict = attrs.release().ptr();
    return out;
}

}  // namespace detail

inline std::string qualified(py::handle cls, const char* name) {
    return py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
}

// A module-level function: m.<name>(...) with the given documentation text.
inline py::object def(py::module_& m, const char* name, const char* doc, std::vector<Param> params, Impl impl,
                      bool extra_kwargs = false) {
    py::object f = detail::make_function(name, name, doc, std::move(params), std::move(impl), extra_kwargs,
                                         m.attr("__name__"));
    m.attr(name) = f;
    return f;
}

// An instance method; params start with "self".
inline py::object method(py::object cls, const char* name, const char* doc, std::vector<Param> params, Impl impl,
                         bool extra_kwargs = false) {
    py::object f = detail::make_function(qualified(cls, name), name, doc, std::move(params), std::move(impl),
                                         extra_kwargs, cls.attr("__module__"));
    py::setattr(cls, name, f);
    return f;
}

namespace detail {
// cls.<name> = wrap(function): a class method or a static method.
inline py::object wrapped_method(py::object cls, const char* name, const char* doc, std::vector<Param> params,
                                 Impl impl, PyObject* (*wrap)(PyObject*)) {
    py::object f = make_function(qualified(cls, name), name, doc, std::move(params), std::move(impl), false,
                                 cls.attr("__module__"));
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

// Sets the declared-type texts of a callable made above (through a
// classmethod or staticmethod wrapper too): f.__annotations__.
inline void annotate(py::handle f, const Annotations& annotations) {
    py::object target = py::getattr(f, "__func__", py::reinterpret_borrow<py::object>(f));
    py::dict out;
    for (const auto& [name, text] : annotations) out[name] = py::str(text);
    target.attr("__annotations__") = out;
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
