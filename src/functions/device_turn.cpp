#include "functions/device_turn.h"

#include "device/device_record.h"
#include "device/hid_io.h"
#include "functions/device_call.h"
#include "platform/win32.h"

#include <array>
#include <cstddef>

namespace {

constinit SRWLOCK deviceLock = SRWLOCK_INIT;

constexpr char MUTEX_PREFIX[] = "Global\\Orvane-";
constexpr std::size_t MUTEX_NAME_SIZE = sizeof(MUTEX_PREFIX) - 1 + 4 + 1 + 4 + 1;
using MutexName = std::array<WCHAR, MUTEX_NAME_SIZE>;

constexpr void appendHex(MutexName& name, std::size_t& at, std::uint16_t value) {
    for (int shift = 12; shift >= 0; shift -= 4) {
        name[at++] = static_cast<WCHAR>("0123456789ABCDEF"[(value >> shift) & 0xF]);
    }
}

// The machine-wide name of the instrument, from its vendor and product IDs. Under Global\ the
// processes of every session (a service's, each signed-in user's) reach the same mutex, where a
// Local\ name would give each session a mutex of its own. Making a mutex there needs no privilege.
constexpr MutexName instrumentMutexName() {
    MutexName name{};
    std::size_t at = 0;
    for (std::size_t i = 0; MUTEX_PREFIX[i] != '\0'; ++i) {
        name[at++] = static_cast<WCHAR>(MUTEX_PREFIX[i]);
    }
    appendHex(name, at, DEVICE_VENDOR_ID);
    name[at++] = '-';
    appendHex(name, at, DEVICE_PRODUCT_ID);
    name[at] = 0;
    return name;
}

// Data the loader lays down, like the lock.
constexpr MutexName MUTEX_NAME = instrumentMutexName();
constexpr bool sameName(const MutexName& name, const char* text) {
    for (std::size_t i = 0; i < MUTEX_NAME_SIZE; ++i) {
        if (name[i] != static_cast<WCHAR>(text[i])) {
            return false;
        }
    }
    return true;
}
static_assert(sameName(MUTEX_NAME, TURN_MUTEX_NAME) && sizeof(TURN_MUTEX_NAME) == MUTEX_NAME_SIZE);

// ---------------------------------------------------------------------------------------------
// The mutex's security, for whichever process of the machine makes it first. Without it the
// mutex would carry its maker's default security: made by an elevated host, only Administrators
// and SYSTEM could open it, and its high integrity label would shut out every host at medium or
// low integrity. So: waiting and releasing for every authenticated user, everything for SYSTEM
// and Administrators, and a low label whose no-write-up bars only untrusted processes. The OWNER
// RIGHTS entry grants the maker (its owner) a turn's rights and no more: without it the owner
// would keep the implicit READ_CONTROL and WRITE_DAC, and any process of the maker's user, low
// integrity included, could rewrite the DACL.
//
// It is laid down as data in the self-relative form (offsets instead of pointers), exactly as
// the system reads it: nothing is built, allocated or freed on a call, and nothing can fail.

// A SID with `N` sub-authorities.
template <std::size_t N>
struct WellKnownSid {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[N];
};

// An access-allowed or mandatory-label ACE: the two share this layout.
template <std::size_t N>
struct SidAce {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    WellKnownSid<N> Sid;
};

struct TurnDescriptor {
    SECURITY_DESCRIPTOR_RELATIVE header;
    ACL sacl;
    SidAce<1> lowLabel;
    ACL dacl;
    SidAce<1> authenticatedUsers;
    SidAce<1> system;
    SidAce<2> administrators;
    SidAce<1> ownerRights;
};

// What a turn asks of the mutex: to wait for it and to release it.
constexpr DWORD TURN_ACCESS = SYNCHRONIZE | MUTEX_MODIFY_STATE;

template <std::size_t N>
constexpr SidAce<N> sidAce(BYTE type, ACCESS_MASK mask, SID_IDENTIFIER_AUTHORITY authority,
                           const DWORD (&subAuthorities)[N]) {
    SidAce<N> ace{};
    ace.Header.AceType = type;
    ace.Header.AceFlags = 0;
    ace.Header.AceSize = sizeof(SidAce<N>);
    ace.Mask = mask;
    ace.Sid.Revision = SID_REVISION;
    ace.Sid.SubAuthorityCount = N;
    ace.Sid.IdentifierAuthority = authority;
    for (std::size_t i = 0; i < N; ++i) {
        ace.Sid.SubAuthority[i] = subAuthorities[i];
    }
    return ace;
}

constexpr ACL aclHeader(WORD size, WORD count) {
    ACL acl{};
    acl.AclRevision = ACL_REVISION;
    acl.AclSize = size;
    acl.AceCount = count;
    return acl;
}

constexpr SID_IDENTIFIER_AUTHORITY NT_AUTHORITY = SECURITY_NT_AUTHORITY;
constexpr SID_IDENTIFIER_AUTHORITY LABEL_AUTHORITY = SECURITY_MANDATORY_LABEL_AUTHORITY;
constexpr SID_IDENTIFIER_AUTHORITY CREATOR_AUTHORITY = SECURITY_CREATOR_SID_AUTHORITY;

constexpr TurnDescriptor turnDescriptor() {
    TurnDescriptor d{};
    d.header.Revision = SECURITY_DESCRIPTOR_REVISION;
    // No owner or group: the system gives the maker's. The DACL stands as given, inheriting
    // nothing from the namespace it is made in.
    d.header.Control = SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_SACL_PRESENT;
    d.header.Sacl = offsetof(TurnDescriptor, sacl);
    d.header.Dacl = offsetof(TurnDescriptor, dacl);
    d.sacl = aclHeader(offsetof(TurnDescriptor, dacl) - offsetof(TurnDescriptor, sacl), 1);
    d.lowLabel = sidAce(SYSTEM_MANDATORY_LABEL_ACE_TYPE, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP,
                        LABEL_AUTHORITY, {SECURITY_MANDATORY_LOW_RID});
    d.dacl = aclHeader(sizeof(TurnDescriptor) - offsetof(TurnDescriptor, dacl), 4);
    d.authenticatedUsers = sidAce(ACCESS_ALLOWED_ACE_TYPE, TURN_ACCESS, NT_AUTHORITY,
                                  {SECURITY_AUTHENTICATED_USER_RID});
    d.system = sidAce(ACCESS_ALLOWED_ACE_TYPE, MUTEX_ALL_ACCESS, NT_AUTHORITY,
                      {SECURITY_LOCAL_SYSTEM_RID});
    d.administrators = sidAce(ACCESS_ALLOWED_ACE_TYPE, MUTEX_ALL_ACCESS, NT_AUTHORITY,
                              {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    d.ownerRights = sidAce(ACCESS_ALLOWED_ACE_TYPE, TURN_ACCESS, CREATOR_AUTHORITY,
                           {SECURITY_CREATOR_OWNER_RIGHTS_RID});
    return d;
}

// The self-relative form has no padding between its parts: each ACL follows the one before.
static_assert(sizeof(WellKnownSid<1>) == 12 && sizeof(WellKnownSid<2>) == 16);
static_assert(sizeof(SidAce<1>) == 20 && sizeof(SidAce<2>) == 24);
static_assert(offsetof(TurnDescriptor, sacl) == 20 && offsetof(TurnDescriptor, dacl) == 48 &&
              offsetof(TurnDescriptor, ownerRights) == 120 && sizeof(TurnDescriptor) == 140);

// Not const: SECURITY_ATTRIBUTES points at it as writable memory, though the system only reads.
constinit TurnDescriptor turnSecurity = turnDescriptor();
constinit SECURITY_ATTRIBUTES turnAttributes = {sizeof(SECURITY_ATTRIBUTES), &turnSecurity, FALSE};

// The process's handle on the turn's mutex, from its first call on; under deviceLock.
constinit HANDLE turnMutex = nullptr;

} // namespace

char* inDeviceTurn(char* (*conversation)(), TurnOutcome* outcome) {
    AcquireSRWLockExclusive(&deviceLock);
    // Made, or opened when another process made it first, with the rights a turn needs and no
    // more: a mutex made under other security (by an older host, say) may grant no more.
    if (turnMutex == nullptr) {
        turnMutex = CreateMutexExW(&turnAttributes, MUTEX_NAME.data(), 0, TURN_ACCESS);
    }
    HANDLE mutex = turnMutex;
    DWORD wait = mutex != nullptr ? WaitForSingleObject(mutex, MUTEX_WAIT_MS) : WAIT_FAILED;
    if (outcome != nullptr) {
        bool had = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        outcome->refusal = had                    ? TurnRefusal::None
                           : wait == WAIT_TIMEOUT ? TurnRefusal::Kept
                           : mutex == nullptr     ? TurnRefusal::CannotOpen
                                                  : TurnRefusal::WaitFailed;
        outcome->error = wait == WAIT_FAILED ? GetLastError() : 0;
        outcome->abandoned = wait == WAIT_ABANDONED;
    }
    char* reply;
    // An abandoned mutex is ours now like any other, once the reply that its holder's last
    // request may still have on its way has had its time to come and go (the reply rule, 4).
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        if (wait == WAIT_ABANDONED) {
            Sleep(REPLY_WINDOW_MS);
        }
        reply = conversation();
        ReleaseMutex(mutex);
    } else {
        // Another process has kept the instrument all this while, or the turn cannot be had at
        // all (the name is another object's, this process may not open the mutex, the wait
        // failed): nothing is sent, since a conversation outside the turn could take another
        // process's replies. The user is asked to check the instrument, as for any that does not
        // answer.
        reply = giveUpOnDevice();
    }
    ReleaseSRWLockExclusive(&deviceLock);
    return reply;
}

void closeDeviceTurn() {
    // No lock: the host unloads the DLL only when no call is running, and a DllMain must not wait.
    if (turnMutex != nullptr) {
        CloseHandle(turnMutex);
        turnMutex = nullptr;
    }
}
