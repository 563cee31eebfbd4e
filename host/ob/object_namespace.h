// The object namespace: the root directory and its standard directories
// (\Device, \Driver, \FileSystem, \GLOBAL??, \Sessions), name lookup with
// symbolic links followed wherever they appear in a path, and the per-identity
// view behind \?? (and \DosDevices, a link to it): first the calling identity's
// own DOS-device directory, when it has one, then \GLOBAL??.
//
// One reader-writer lock guards every directory and every object's name.
// Lookups share it; naming and unnaming take it alone. It is never held while
// a driver runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/ob/directory.h"
#include "host/ob/object.h"
#include "host/security/identity.h"

namespace host::ob {

struct ParseResult {
    Ref<Object> object;
    // What is left of the path below a non-directory object, with its leading
    // backslash (the file name a device or file system gets); empty otherwise.
    std::u16string remaining;
};

class Namespace {
public:
    static Namespace& Instance();

    // Resolves `path`. A symbolic link in the middle is always followed; a
    // final one only when `followFinalLink`.
    NTSTATUS Lookup(std::u16string_view path, bool followFinalLink, ParseResult* result);

    // Names `object` `path`; the directory takes a reference of its own.
    // A name under \?? goes to the caller's own DOS-device directory when the
    // caller is an ordinary user (made on first use), else to \GLOBAL??. A
    // name collides only with one in the directory it goes into: a user's
    // own name may stand in front of a global one in that user's view.
    NTSTATUS Insert(std::u16string_view path, Object* object);

    // Takes the object's name away, if it still has one.
    void RemoveName(Object* object);

    // Takes the name `path` away from an object of `kind` (the final link is
    // not followed). STATUS_OBJECT_TYPE_MISMATCH for an object of another kind.
    NTSTATUS RemoveNamed(std::u16string_view path, ObjectKind kind);

    // Queries by the calling identity: the target of the link `path` (a
    // final link is not followed; STATUS_OBJECT_TYPE_MISMATCH for another
    // kind), and the names in the directory `path`. A logon session's
    // DOS-device directory and the links in it are queried only by its own
    // user, administrators and the system; \Sessions\0\DosDevices only by
    // administrators and the system; STATUS_ACCESS_DENIED for anyone else.
    NTSTATUS QueryLink(std::u16string_view path, std::u16string* target);
    NTSTATUS QueryList(std::u16string_view path, std::vector<std::u16string>* names);

    // The directory holding every logon session's DOS-device directory.
    static constexpr std::u16string_view kSessionDosDevices = u"\\Sessions\\0\\DosDevices";
    // The identity's own DOS-device directory path
    // (\Sessions\0\DosDevices\<logon LUID>), empty for identities that look
    // only at \GLOBAL??.
    static std::u16string DosDevicesPathOf(const security::Identity& identity);
    // The name of that directory inside \Sessions\0\DosDevices, and the uid
    // whose directory a name is (nothing for any other name).
    static std::u16string DosDevicesNameOf(const security::Identity& identity);
    static std::optional<uid_t> UserOfDosDevicesName(std::u16string_view name);

private:
    Namespace();

    struct Parsed {
        Object* object = nullptr;
        std::u16string remaining;
        bool dosView = false;  // the path was \?? itself
    };
    // Namespace lock held (shared for lookups, exclusive when `createUserDos`).
    NTSTATUS ParseLocked(std::u16string_view path, bool followFinalLink, bool createUserDos, Parsed* parsed);
    NTSTATUS CheckQueryLocked(const Object* object, const security::Identity& identity) const;
    NTSTATUS FindForQueryLocked(std::u16string_view path, ObjectKind kind, Object** found);
    Directory* UserDosDirectoryLocked(const security::Identity& identity, bool create);
    void MakeUserDosDirectoryNamedLocked(std::u16string_view path);
    Directory* AddDirectoryLocked(Directory* parent, std::u16string_view name);
    void NameLocked(Directory* parent, std::u16string_view name, Object* object);

    std::shared_mutex lock_;
    Directory* root_;
    Directory* global_;
    Directory* sessionDosDevices_;  // \Sessions\0\DosDevices
};

}  // namespace host::ob
