// The object namespace: lookup with link following, naming and unnaming.
#include "host/ob/object_namespace.h"

#include <cstdio>
#include <mutex>

#include "host/ob/symbolic_link.h"
#include "host/rtl/utf16.h"

namespace host::ob {
namespace {

// Links followed in one lookup before it is given up as a cycle. The real
// object manager stops a runaway reparse in the same way.
constexpr int kMaxReparse = 32;

}  // namespace

Namespace& Namespace::Instance()
{
    // Never destroyed: objects may be released by threads still running at exit.
    static Namespace* instance = new Namespace();
    return *instance;
}

Namespace::Namespace()
{
    std::unique_lock guard(lock_);
    root_ = new Directory();
    AddDirectoryLocked(root_, u"Device");
    AddDirectoryLocked(root_, u"Driver");
    AddDirectoryLocked(root_, u"FileSystem");
    global_ = AddDirectoryLocked(root_, u"GLOBAL??");
    Directory* sessions = AddDirectoryLocked(root_, u"Sessions");
    Directory* session0 = AddDirectoryLocked(sessions, u"0");
    sessionDosDevices_ = AddDirectoryLocked(session0, u"DosDevices");
    NameLocked(root_, u"DosDevices", new SymbolicLink(u"\\??"));
}

Directory* Namespace::AddDirectoryLocked(Directory* parent, std::u16string_view name)
{
    auto* directory = new Directory();
    NameLocked(parent, name, directory);
    return directory;
}

// Takes over the caller's reference of `object` for the directory.
void Namespace::NameLocked(Directory* parent, std::u16string_view name, Object* object)
{
    parent->Add(name, object);
    object->parent_ = parent;
    object->name_ = std::u16string(name);
}

std::u16string Namespace::DosDevicesNameOf(const security::Identity& identity)
{
    // As the platform names a logon session's directory: the LUID's high
    // part, a dash and its low part, each as eight lower-case hex digits.
    const security::LogonId logon = security::LogonIdOf(identity);
    char text[18];
    std::snprintf(text, sizeof(text), "%08x-%08x", static_cast<uint32_t>(logon.highPart), logon.lowPart);
    return FromUtf8(text);
}

std::u16string Namespace::DosDevicesPathOf(const security::Identity& identity)
{
    if (identity.kind != security::IdentityKind::User) {
        return {};
    }
    return std::u16string(kSessionDosDevices) + u"\\" + DosDevicesNameOf(identity);
}

std::optional<uid_t> Namespace::UserOfDosDevicesName(std::u16string_view name)
{
    std::string text;
    for (char16_t c : name) {
        if (c > 0x7F) {
            return std::nullopt;
        }
        text.push_back(static_cast<char>(c));
    }
    unsigned high = 0;
    unsigned low = 0;
    int consumed = 0;
    if (text.size() != 17 || std::sscanf(text.c_str(), "%8x-%8x%n", &high, &low, &consumed) != 2 || consumed != 17) {
        return std::nullopt;
    }
    auto uid = static_cast<uid_t>(low);
    // Only the name the host gives a user's directory reads back.
    if (!NamesEqual(DosDevicesNameOf(*security::User(uid, 0)), name)) {
        return std::nullopt;
    }
    return uid;
}

// A user's logon session has its DOS-device directory for as long as the
// user is logged on; the platform makes it at the session's first reference
// to its DOS devices. The host makes it at the first use, through \?? or,
// here, by its full name as the parent of a new name.
void Namespace::MakeUserDosDirectoryNamedLocked(std::u16string_view path)
{
    const std::u16string_view prefix = kSessionDosDevices;
    if (path.size() <= prefix.size() + 1 || !NamesEqual(path.substr(0, prefix.size()), prefix) ||
        path[prefix.size()] != u'\\') {
        return;
    }
    std::u16string_view name = path.substr(prefix.size() + 1);
    if (std::optional<uid_t> uid = UserOfDosDevicesName(name)) {
        (void)UserDosDirectoryLocked(*security::User(*uid, 0), true);
    }
}

// Divergence: on the real platform every logon session, an administrator's
// too, has a DOS-device directory of its own, and only the system's is
// \GLOBAL?? itself. The host gives one only to ordinary users, because
// administrators here stand for the elevated sessions that make global links.
Directory* Namespace::UserDosDirectoryLocked(const security::Identity& identity, bool create)
{
    if (identity.kind != security::IdentityKind::User) {
        return nullptr;
    }
    std::u16string name = DosDevicesNameOf(identity);
    Object* found = sessionDosDevices_->Find(name);
    if (found != nullptr) {
        return found->kind() == ObjectKind::Directory ? static_cast<Directory*>(found) : nullptr;
    }
    return create ? AddDirectoryLocked(sessionDosDevices_, name) : nullptr;
}

NTSTATUS Namespace::ParseLocked(std::u16string_view input, bool followFinalLink, bool createUserDos, Parsed* parsed)
{
    security::IdentityPtr identity = security::Current();
    std::u16string buffer;  // the path after a link was followed
    std::u16string_view path = input;
    for (int reparse = 0;; ++reparse) {
        if (reparse > kMaxReparse) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (path.empty()) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (path[0] != u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        if (path.size() == 1) {
            parsed->object = root_;
            return STATUS_SUCCESS;
        }
        Directory* directory = root_;
        Directory* userDos = nullptr;
        bool inDosView = false;
        size_t position = 1;
        bool followed = false;
        while (!followed) {
            size_t end = path.find(u'\\', position);
            bool last = end == std::u16string_view::npos;
            std::u16string_view component = path.substr(position, last ? std::u16string_view::npos : end - position);
            if (component.empty()) {
                return STATUS_OBJECT_NAME_INVALID;
            }
            if (directory == root_ && component == u"??") {
                userDos = UserDosDirectoryLocked(*identity, createUserDos);
                if (last) {
                    parsed->object = global_;
                    parsed->dosView = true;
                    return STATUS_SUCCESS;
                }
                inDosView = true;
                directory = global_;
                position = end + 1;
                continue;
            }
            Object* child = nullptr;
            if (inDosView && userDos != nullptr) {
                child = userDos->Find(component);
            }
            inDosView = false;
            if (child == nullptr) {
                child = directory->Find(component);
            }
            if (child == nullptr) {
                return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            }
            switch (child->kind()) {
            case ObjectKind::SymbolicLink:
                if (last && !followFinalLink) {
                    parsed->object = child;
                    return STATUS_SUCCESS;
                } else {
                    std::u16string next = static_cast<SymbolicLink*>(child)->target();
                    if (!last) {
                        next.append(path.substr(end));
                    }
                    buffer = std::move(next);
                    path = buffer;
                    followed = true;
                }
                break;
            case ObjectKind::Directory:
                if (last) {
                    parsed->object = child;
                    return STATUS_SUCCESS;
                }
                directory = static_cast<Directory*>(child);
                position = end + 1;
                break;
            default:
                parsed->object = child;
                if (!last) {
                    parsed->remaining = std::u16string(path.substr(end));
                }
                return STATUS_SUCCESS;
            }
        }
    }
}

NTSTATUS Namespace::Lookup(std::u16string_view path, bool followFinalLink, ParseResult* result)
{
    Parsed parsed;
    std::shared_lock guard(lock_);
    NTSTATUS status = ParseLocked(path, followFinalLink, false, &parsed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    result->object = Ref<Object>::Share(parsed.object);
    result->remaining = std::move(parsed.remaining);
    return STATUS_SUCCESS;
}

NTSTATUS Namespace::Insert(std::u16string_view path, Object* object)
{
    if (path.empty() || path[0] != u'\\') {
        return path.empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    size_t split = path.rfind(u'\\');
    std::u16string_view parentPath = split == 0 ? std::u16string_view(u"\\") : path.substr(0, split);
    std::u16string_view leaf = path.substr(split + 1);
    if (leaf.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::unique_lock guard(lock_);
    MakeUserDosDirectoryNamedLocked(parentPath);
    Parsed parent;
    NTSTATUS status = ParseLocked(parentPath, true, true, &parent);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (parent.object->kind() != ObjectKind::Directory || !parent.remaining.empty()) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    auto* directory = static_cast<Directory*>(parent.object);
    if (parent.dosView) {
        if (Directory* own = UserDosDirectoryLocked(*security::Current(), true)) {
            directory = own;
        }
    }
    // Only the directory the name goes into is looked at, as on the
    // platform: a user's own link may stand in front of a global one of the
    // same name in that user's view (the driver refuses to make one for a
    // drive letter).
    if (directory->Find(leaf) != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    object->AddReference();
    NameLocked(directory, leaf, object);
    return STATUS_SUCCESS;
}

void Namespace::RemoveName(Object* object)
{
    Object* released = nullptr;
    {
        std::unique_lock guard(lock_);
        if (object->parent_ != nullptr) {
            released = object->parent_->Remove(object->name_);
            object->parent_ = nullptr;
        }
    }
    if (released != nullptr) {
        released->Release();
    }
}

NTSTATUS Namespace::RemoveNamed(std::u16string_view path, ObjectKind kind)
{
    Object* released = nullptr;
    {
        std::unique_lock guard(lock_);
        Parsed parsed;
        NTSTATUS status = ParseLocked(path, false, false, &parsed);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!parsed.remaining.empty()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (parsed.object->kind() != kind || parsed.object->parent_ == nullptr) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        released = parsed.object->parent_->Remove(parsed.object->name_);
        parsed.object->parent_ = nullptr;
    }
    released->Release();
    return STATUS_SUCCESS;
}

// Divergence: the platform decides a query by the security descriptor of
// each directory, which the host's directories do not carry; the host applies
// the rule those descriptors give the DOS devices: a logon session's own are
// its user's (and the administrators' and the system's) to look at, and the
// list of every session's is the administrators'.
NTSTATUS Namespace::CheckQueryLocked(const Object* object, const security::Identity& identity) const
{
    if (identity.IsAdministrator()) {
        return STATUS_SUCCESS;
    }
    if (object == sessionDosDevices_) {
        return STATUS_ACCESS_DENIED;
    }
    const Object* directory = object->kind() == ObjectKind::Directory ? object : object->parent_;
    if (directory != nullptr && directory->parent_ == sessionDosDevices_ &&
        !NamesEqual(directory->name_, DosDevicesNameOf(identity))) {
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// The object of `kind` that `path` names, for a query by the calling
// identity. A link is read itself; any other path may pass through links.
NTSTATUS Namespace::FindForQueryLocked(std::u16string_view path, ObjectKind kind, Object** found)
{
    Parsed parsed;
    NTSTATUS status = ParseLocked(path, kind != ObjectKind::SymbolicLink, false, &parsed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!parsed.remaining.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    status = CheckQueryLocked(parsed.object, *security::Current());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (parsed.object->kind() != kind) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *found = parsed.object;
    return STATUS_SUCCESS;
}

NTSTATUS Namespace::QueryLink(std::u16string_view path, std::u16string* target)
{
    std::shared_lock guard(lock_);
    Object* link = nullptr;
    NTSTATUS status = FindForQueryLocked(path, ObjectKind::SymbolicLink, &link);
    if (NT_SUCCESS(status)) {
        *target = static_cast<SymbolicLink*>(link)->target();
    }
    return status;
}

NTSTATUS Namespace::QueryList(std::u16string_view path, std::vector<std::u16string>* names)
{
    std::shared_lock guard(lock_);
    Object* directory = nullptr;
    NTSTATUS status = FindForQueryLocked(path, ObjectKind::Directory, &directory);
    if (NT_SUCCESS(status)) {
        *names = static_cast<Directory*>(directory)->Names();
    }
    return status;
}

}  // namespace host::ob
