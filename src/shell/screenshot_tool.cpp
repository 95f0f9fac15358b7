// halvoren-screenshot FILE [TITLE]: saves a PNG of the top-level window titled TITLE on $DISPLAY,
// or of the whole screen without a title. A developer tool for scripts/run.sh, which cannot ask
// the release build for a picture of itself; never shipped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "shell/glib_ref.hpp"

namespace {

// The top-level window whose name is `title`, or 0; searched breadth-first from the root.
Window find_window(Display* display, Window root, const std::string& title) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &root_return, &parent, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                }
            }
            XFree(name);
        }
    }
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        found = find_window(display, children[i], title);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage: halvoren-screenshot FILE.png [WINDOW-TITLE]\n", stderr);
        return 2;
    }
    if (gtk_init_check(nullptr, nullptr) == FALSE ||
        !GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        std::fputs("halvoren-screenshot: cannot open the X display\n", stderr);
        return 1;
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* target = gdk_get_default_root_window();  // not ours to release
    halvoren::shell::GObjectRef<GdkWindow> foreign;
    if (argc == 3) {
        Display* x_display = gdk_x11_display_get_xdisplay(display);
        const Window found = find_window(x_display, DefaultRootWindow(x_display), argv[2]);
        if (found == 0) {
            std::fprintf(stderr, "halvoren-screenshot: no window titled \"%s\"\n", argv[2]);
            return 1;
        }
        foreign.reset(gdk_x11_window_foreign_new_for_display(display, found));
        target = foreign.get();
    }
    const halvoren::shell::GObjectRef<GdkPixbuf> picture(gdk_pixbuf_get_from_window(
        target, 0, 0, gdk_window_get_width(target), gdk_window_get_height(target)));
    GError* error = nullptr;
    if (!picture || gdk_pixbuf_save(picture.get(), argv[1], "png", &error, nullptr) == FALSE) {
        std::fprintf(stderr, "halvoren-screenshot: %s\n",
                     error != nullptr ? error->message : "cannot read the window");
        return 1;
    }
    return 0;
}
