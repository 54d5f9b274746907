/*
 * varnsdk.h - the account and share directory (libvarnsdk.so.1).
 *
 * Users and groups come from the system's NSS, so local files, domain and directory-service
 * accounts all work. Shares are the sections of the INI file /etc/varn/shares.conf.
 *
 * Lookups take the address of a record pointer: a pointer that still holds an earlier record
 * is reused (the record is replaced), so one pointer can serve a loop of lookups and be
 * released once. A failed lookup returns -1, sets the last error and leaves either NULL or a
 * valid record in the pointer.
 */
#ifndef VARNSDK_H
#define VARNSDK_H

#include "varncore.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VARNSDK_BUILDING)
#define VARNSDK_API __attribute__((visibility("default")))
#else
#define VARNSDK_API
#endif

/* Account types, from the name: a backslash makes a domain account, otherwise an '@' a
 * directory-service account, otherwise a local one. */
#define VARN_ACCOUNT_LOCAL 1
#define VARN_ACCOUNT_DOMAIN 2
#define VARN_ACCOUNT_LDAP 8

#define VARN_NAME_MAX 256
#define VARN_PATH_MAX 4096

typedef struct _VARNUSER {
    char szName[VARN_NAME_MAX]; /* as NSS gives it: DOMAIN\user, user@realm or user */
    unsigned int uid;
    char szHomeDir[VARN_PATH_MAX];
    int nAccountType; /* VARN_ACCOUNT_* */
    unsigned int gid; /* primary group */
} VARNUSER;

typedef struct _VARNGROUP {
    char szName[VARN_NAME_MAX];
    unsigned int gid;
    int nAccountType; /* VARN_ACCOUNT_*, from the name as for users */
} VARNGROUP;

typedef struct _VARNSHARE {
    char szPath[VARN_PATH_MAX]; /* path= as the registry holds it: may be empty or relative */
    char szName[VARN_NAME_MAX];
} VARNSHARE;

/* Share privileges of an account. */
#define VARN_SHARE_PRIV_NONE 0
#define VARN_SHARE_PRIV_READ 1
#define VARN_SHARE_PRIV_WRITE 2
#define VARN_SHARE_PRIV_DENY 4

VARNSDK_API int VARNUserGet(const char *pszName, VARNUSER **ppUser);
VARNSDK_API int VARNUserGetByUID(unsigned long ulUid, VARNUSER **ppUser);
VARNSDK_API int VARNGroupGet(const char *pszName, VARNGROUP **ppGroup);
VARNSDK_API int VARNGroupGetByGID(unsigned long ulGid, VARNGROUP **ppGroup);
VARNSDK_API int VARNShareGet(const char *pszName, VARNSHARE **ppShare);
VARNSDK_API void VARNUserFree(VARNUSER *p);   /* accepts NULL */
VARNSDK_API void VARNGroupFree(VARNGROUP *p); /* accepts NULL */
VARNSDK_API void VARNShareFree(VARNSHARE *p); /* accepts NULL */

/* Enumerations append the names of regular accounts (uid 500 to 65533) and return the number
 * appended, or -1. nFlags selects account types (1 local, 8 directory-service); domain
 * accounts come from the domain enumerations. nMode 1 matches the substring without regard
 * to case, 0 with. A NULL or empty domain means every domain. */
VARNSDK_API int VARNUserEnum(VLIBSZLIST **ppsl, int nFlags);
VARNSDK_API int VARNUserEnumBySubstr(VLIBSZLIST **ppsl, int nFlags, const char *pszSubstr,
                                     int nMode);
VARNSDK_API int VARNWinsDomainUserEnum(VLIBSZLIST **ppsl, const char *pszDomain);
VARNSDK_API int VARNWinsDomainUserEnumBySubstr(VLIBSZLIST **ppsl, const char *pszSubstr,
                                               const char *pszDomain);

/* Appends every share name, in file order. nFlags is ignored. Returns the count or -1. */
VARNSDK_API int VARNShareEnum(VLIBSZLIST **ppsl, int nFlags);
/* The account's privilege on the share: VARN_SHARE_PRIV_DENY when denied, else WRITE, READ or
 * NONE; -1 on a bad argument. */
VARNSDK_API int VARNShareUserPrivGet(const char *pszAccount, VARNSHARE *pShare);

#ifdef __cplusplus
}
#endif

#endif /* VARNSDK_H */
