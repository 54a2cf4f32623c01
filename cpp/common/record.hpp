// Plain record classes made from a field table.
//
// A record is an ordinary Python class (base object, instance __dict__,
// assignable attributes) with exactly three members: the constructor, `dict`
// (the map form) and the class method `from_dict`.  One table per record says
// what each field is: its declared kind, whether it has a default (always
// None), whether it is keyword-only, and how it travels into and out of the
// map form.  Everything else is this one engine:
//
//   __init__   bind; convert the fractional fields, in parameter order; check
//              the exact kinds, in parameter order; only then store, in the
//              record's attribute order.  A failed construction sets nothing.
//   dict       a new map, keys in the record's order, each the attribute's
//              current value passed through the field's codec.
//   from_dict  `data` must be exactly a dict; every key read (and converted
//              by the codec) in the record's order, a missing key raising
//              KeyError; then the class it was called on, by keyword.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/checks.hpp"
#include "common/function.hpp"
#include "common/object.hpp"

namespace tw::record {

struct Field;

// How a field's value becomes its map entry and comes back.  A null function
// means: the value passes unchanged / `data[name]` is read by subscription
// and passed unchanged.
struct Codec {
    py::object (*to_form)(const Field&, py::handle value) = nullptr;
    py::object (*from_form)(const Field&, py::handle data) = nullptr;
};

struct Field {
    const char* name;
    Kind kind = Kind::Any;  // checked (or converted) on construction
    bool required = true;   // otherwise the default is None
    bool kw_only = false;
    const Codec* codec = nullptr;
    const char* arg = nullptr;  // the codec's own argument (a kind, a class name, another key)
    // What the constructor keeps for the value, when not the value itself.
    py::object (*store)(py::handle value) = nullptr;
    // The declared-type text of the constructor parameter (its annotation).
    std::string declared = {};
};

struct Spec {
    const char* name;
    const char* doc;
    std::vector<Field> fields;        // constructor order
    std::vector<const char*> order{};  // attribute and map order, where it differs
};

// data[key] by subscription: KeyError carrying the key when it is missing.
inline py::object item(py::handle data, const char* key) {
    py::str k(key);
    PyObject* v = PyObject_GetItem(data.ptr(), k.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

namespace detail {

struct Record {
    Spec spec;
    std::vector<size_t> order;  // field indices in attribute and map order
};

inline std::shared_ptr<const Record> resolve(Spec spec) {
    auto rec = std::make_shared<Record>();
    if (spec.order.empty()) {
        for (size_t i = 0; i < spec.fields.size(); ++i) rec->order.push_back(i);
    } else {
        for (const char* name : spec.order) {
            size_t i = 0;
            while (i < spec.fields.size() && std::string_view(spec.fields[i].name) != name) ++i;
            if (i == spec.fields.size()) throw std::logic_error(std::string("no field ") + name);
            rec->order.push_back(i);
        }
    }
    rec->spec = std::move(spec);
    return rec;
}

inline py::object init(const Record& rec, Bound& a) {
    const auto& fields = rec.spec.fields;
    py::handle self = a[0];
    // a[i + 1] holds field i (a[0] is self).
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].kind == Kind::Float) a[i + 1] = to_float(a[i + 1]);
        else if (fields[i].kind == Kind::OptFloat) a[i + 1] = to_optional_float(a[i + 1]);
    }
    for (size_t i = 0; i < fields.size(); ++i) check(fields[i].name, fields[i].kind, a[i + 1]);
    for (size_t i : rec.order) {
        const Field& f = fields[i];
        py::object value = f.store ? f.store(a[i + 1]) : a[i + 1];
        if (PyObject_SetAttrString(self.ptr(), f.name, value.ptr()) != 0) throw py::error_already_set();
    }
    return py::none();
}

inline py::object to_dict(const Record& rec, Bound& a) {
    py::handle self = a[0];
    py::dict out;
    for (size_t i : rec.order) {
        const Field& f = rec.spec.fields[i];
        py::object value = self.attr(f.name);
        if (f.codec && f.codec->to_form) value = f.codec->to_form(f, value);
        out[f.name] = value;
    }
    return out;
}

inline py::object from_dict(const Record& rec, Bound& a) {
    py::handle cls = a[0];
    py::handle data = a[1];
    check_dict("data", data);
    py::dict kwargs;
    for (size_t i : rec.order) {
        const Field& f = rec.spec.fields[i];
        kwargs[f.name] = f.codec && f.codec->from_form ? f.codec->from_form(f, data) : item(data, f.name);
    }
    PyObject* made = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

}  // namespace detail

// Builds the record class described by `spec`, binds it as m.<name> and
// returns it.  With a null from_dict_doc the class has no from_dict.
inline py::object make(py::module_& m, Spec spec, const char* dict_doc, const char* from_dict_doc) {
    std::shared_ptr<const detail::Record> rec = detail::resolve(std::move(spec));
    py::object cls = make_class(m, rec->spec.name, py::tuple(), rec->spec.doc);

    std::vector<Param> params{arg("self")};
    for (const Field& f : rec->spec.fields) {
        if (f.required) params.push_back(f.kw_only ? kwonly(f.name) : arg(f.name));
        else params.push_back(f.kw_only ? kwonly(f.name, py::none()) : arg(f.name, py::none()));
    }
    Annotations declared;
    for (const Field& f : rec->spec.fields)
        if (!f.declared.empty()) declared.emplace_back(f.name, f.declared.c_str());
    declared.emplace_back("return", "None");
    annotate(method(cls, "__init__", nullptr, std::move(params), [rec](Bound& a) { return detail::init(*rec, a); }),
             declared);
    annotate(method(cls, "dict", dict_doc, {arg("self")}, [rec](Bound& a) { return detail::to_dict(*rec, a); }),
             {{"return", "Dict[str, Any]"}});
    if (from_dict_doc)
        annotate(classmethod(cls, "from_dict", from_dict_doc, {arg("cls"), arg("data")},
                             [rec](Bound& a) { return detail::from_dict(*rec, a); }),
                 {{"data", "Dict[str, Any]"}, {"return", rec->spec.name}});
    return cls;
}

}  // namespace tw::record
