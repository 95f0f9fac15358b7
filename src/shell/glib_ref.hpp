// Owned references to GLib, GIO, GTK and WebKitGTK objects: each is released once, when its
// holder goes, on every path.
#pragma once

#include <glib-object.h>

#include <memory>

namespace halvoren::shell {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

// A reference to an object derived from GObject.
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;
using GBytesRef = std::unique_ptr<GBytes, GBytesUnref>;
using GVariantRef = std::unique_ptr<GVariant, GVariantUnref>;

}  // namespace halvoren::shell
