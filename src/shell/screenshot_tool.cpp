// halvoren-screenshot FILE: saves the whole X screen of $DISPLAY as a PNG. A developer tool for
// scripts/run.sh, which has no test hooks to ask the launcher itself; never shipped.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: halvoren-screenshot FILE.png\n", stderr);
        return 2;
    }
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fputs("halvoren-screenshot: cannot open the display\n", stderr);
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                    gdk_window_get_height(root));
    GError* error = nullptr;
    if (picture == nullptr || gdk_pixbuf_save(picture, argv[1], "png", &error, nullptr) == FALSE) {
        std::fprintf(stderr, "halvoren-screenshot: %s\n",
                     error != nullptr ? error->message : "cannot read the screen");
        return 1;
    }
    g_object_unref(picture);
    return 0;
}
