#include "os/opener.hpp"

#include <optional>

#include "os/win32/wide.hpp"
#include "os/win32/windows.hpp"

#include <objbase.h>
#include <shellapi.h>

namespace halvoren::os {
namespace {

// The shell may hand the address to a handler that is a COM object, so the calling thread needs
// an apartment. A thread that already has one keeps it: the call then only counts it again (or
// fails for a different kind, which is left as it is).
class ComApartment {
public:
    ComApartment()
        : joined_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) >=
                  0) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (joined_) {
            ::CoUninitialize();
        }
    }

private:
    bool joined_;
};

}  // namespace

bool open_url(const std::string& url) {
    const std::optional<std::wstring> address = win32::to_wide(url);
    // The shell reads the text up to its first NUL, and an empty one opens a folder.
    if (!address || address->empty() || address->find(L'\0') != std::wstring::npos) {
        return false;
    }
    const ComApartment apartment;
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    // Returns only once the handler has been started, and reports failure instead of a dialog.
    request.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    request.lpVerb = L"open";
    request.lpFile = address->c_str();
    request.nShow = SW_SHOWNORMAL;
    return ::ShellExecuteExW(&request) != FALSE;
}

}  // namespace halvoren::os
