/*
 * varncore.h - the core platform operations (libvarncore.so.1).
 *
 * String lists, the per-thread last error, settings and INI files, the settings-file lock,
 * services, command execution, process liveness and group membership. Every function that
 * takes a fixed system path ("/etc/varninfo.conf", "/etc/init.d/...") maps it below the
 * directory named by VARN_SYSROOT when that variable is set (see VLIBCRootPath).
 *
 * Unless stated otherwise a function returns -1 on failure and records the last error.
 */
#ifndef VARNCORE_H
#define VARNCORE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VARNCORE_BUILDING)
#define VARNCORE_API __attribute__((visibility("default")))
#else
#define VARNCORE_API
#endif

/* Error codes of the last error. */
/* The appliance's system settings file (key="value" lines), a fixed path like every other. */
#define VLIBC_INFO_FILE "/etc/varninfo.conf"

#define ERR_NOMEM 0x0200         /* out of memory, or a list was not allocated */
#define ERR_NOT_FOUND 0x0400     /* no such user, group or key */
#define ERR_OPEN 0x0900          /* a file failed to open or to be created */
#define ERR_READ 0x0A00          /* reading a file failed */
#define ERR_WRITE 0x0B00         /* writing, flushing, changing mode or closing failed */
#define ERR_BAD_PARAM 0x0D00     /* an argument is missing, malformed or out of range */
#define ERR_NO_SUCH_SHARE 0x1400 /* the share registry has no share of that name */
#define ERR_STAT 0x2700          /* reading a file's status failed */
#define ERR_RENAME 0x2800        /* moving a replacement file into place failed */
#define ERR_SUBCALL 0x2A00       /* a called step failed */
#define ERR_LOCK 0x2B00          /* a lock could not be taken in time */
#define ERR_EXEC 0x2C00          /* a program could not be run or did not exit 0 */
#define ERR_RANGE 0x2D00         /* a value or index lies outside what the callee accepts */
#define ERR_CONFLICT 0x2E00      /* the file changed since the caller read it; read and retry */
#define ERR_NOT_DURABLE                                                                            \
    0x2F00 /* the new file is in place, but syncing its directory failed:                          \
              it may not survive a power loss */

/*
 * An ordered list of owned text copies. Callers read nCount and ppszItem directly and may
 * set nOption. Items may be shortened in place by callers, never lengthened or freed: the
 * texts live in blocks the list owns, freed with it by VLIBCSzListFree. Adding items never
 * moves the texts held; a removal (Shift, Remove, RemoveAll, Sub) may move those that stay,
 * when the list reclaims the bytes of removed ones, so read the items afresh from ppszItem
 * after it. Only a list made by VLIBCSzListAlloc may be changed; a list a caller builds
 * itself may be passed where a list is only read (the other list of Or and Sub, Find, Join).
 */
typedef struct _VLIBSZLIST {
    int nCount;
    int nCapacity;
    int nOption;
    char **ppszItem;
} VLIBSZLIST;

/* While set in nOption, adding an item equal to one already held is a successful no-op. */
#define VLIBSZLIST_OPT_UNIQUE 16

/* Lists. A capacity is a hint; lists grow as needed. Adding operations may move the list,
 * hence they take the address of the caller's pointer. */
VARNCORE_API VLIBSZLIST *VLIBCSzListAlloc(int nCapacity);
VARNCORE_API void VLIBCSzListFree(VLIBSZLIST *psl);                   /* accepts NULL */
VARNCORE_API char *VLIBCSzListGet(VLIBSZLIST *psl, int nIndex);       /* NULL when out of range */
VARNCORE_API int VLIBCSzListPush(VLIBSZLIST **ppsl, const char *psz); /* 0 or -1 */
VARNCORE_API int VLIBCSzListUnshift(VLIBSZLIST **ppsl, const char *psz); /* 0 or -1 */
VARNCORE_API int VLIBCSzListShift(VLIBSZLIST *psl);                      /* 0 or -1 when empty */
VARNCORE_API int VLIBCSzListRemove(VLIBSZLIST *psl, int nIndex);         /* 1, or 0 on failure */
VARNCORE_API int VLIBCSzListRemoveAll(VLIBSZLIST *psl);                  /* 0 or -1 */
VARNCORE_API int VLIBCSzListFind(VLIBSZLIST *psl, const char *psz);      /* index or -1 */
VARNCORE_API int VLIBCSzListCaseFind(VLIBSZLIST *psl, const char *psz);  /* index or -1 */
/* Union: appends the items of pslOther that *ppsl lacks (exact comparison). Non-zero on
 * success, 0 on failure. */
VARNCORE_API int VLIBCSzListOr(VLIBSZLIST **ppsl, VLIBSZLIST *pslOther, int nFlags);
/* Subtraction: removes every item of psl equal to an item of pslOther, keeping the order of
 * the rest. Non-zero on success, 0 on failure. */
VARNCORE_API int VLIBCSzListSub(VLIBSZLIST *psl, VLIBSZLIST *pslOther, int nFlags);
/* Splits psz at every occurrence of pszSep, appending every field (empty ones included,
 * untrimmed) to *ppsl. 0 or -1. */
VARNCORE_API int VLIBCStrSep(const char *psz, const char *pszSep, VLIBSZLIST **ppsl);
/* Joins nCount items with pszSep into a new heap text (*ppszOut, freed by the caller with
 * free()); *pcbOut receives its length. 0 or -1. */
VARNCORE_API int VLIBCStrJoin(char **ppszItem, int nCount, const char *pszSep, char **ppszOut,
                              size_t *pcbOut);

/* The last error, kept per thread. Reading does not clear it. */
VARNCORE_API void VLIBCErrSetEx(int nCode, const char *pszFile, int nLine);
VARNCORE_API int VLIBCErrGet(void);
VARNCORE_API const char *VLIBCErrorGetFile(void); /* never NULL; "" when unset */
VARNCORE_API int VLIBCErrorGetLine(void);
/* A fixed English phrase for an error code ("unknown error" for a code not listed above);
 * never NULL. */
VARNCORE_API const char *VLIBCErrText(int nCode);
/* Clears the calling thread's last error: code 0, file "", line 0. */
VARNCORE_API void VLIBCErrClear(void);

/* Settings files: key="value" lines (key=value and key='value' are read too). */
/* Reads the key's value into szValue (terminated, cut to cbValue). Returns its length, 0 when
 * the key is absent or empty or the file is missing, -1 when the file cannot be read. */
VARNCORE_API int VLIBCFileGetKeyValue(const char *pszFile, const char *pszKey, char *szValue,
                                      int cbValue, int nFlags);
/* 1 when the key's value equals pszValue without regard to case, 0 otherwise (also when the
 * file cannot be read). */
VARNCORE_API int VLIBCFileCheckKeyValue(const char *pszFile, const char *pszKey,
                                        const char *pszValue, int nFlags);
/* Replaces the key's first line, or appends one, formatted with pszFormat (literal text and
 * exactly two %s: key, then value). The file is replaced atomically and durably. A value or
 * key that would change the file's structure is refused with ERR_BAD_PARAM. 0 or -1. */
VARNCORE_API int VLIBCFileSetKeyValue(const char *pszFile, const char *pszKey, const char *pszValue,
                                      const char *pszFormat);
/* VLIBCFileSetKeyValue on /etc/varninfo.conf with the format %s="%s"\n. */
VARNCORE_API int VLIBCINFOSetKeyValue(const char *pszKey, const char *pszValue);
/* INI files: 0 when [pszSection] holds pszKey (value copied, terminated, cut to cbValue),
 * -1 otherwise. */
VARNCORE_API int VLIBCFileGetSectionValue(const char *pszFile, const char *pszSection,
                                          const char *pszKey, char *szValue, int cbValue);

/* The settings-file lock: VLIBCFileLock(0x806, 5) takes an exclusive lock, waiting at most
 * nTimeout seconds; VLIBCFileUnlock(0x800) releases it. Re-entrant for the thread that holds
 * it; another thread of the process waits for it as another process does. */
#define VLIBC_LOCK_SETTINGS 0x806
#define VLIBC_UNLOCK_SETTINGS 0x800
VARNCORE_API int VLIBCFileLock(int nFlags, int nTimeout);
VARNCORE_API int VLIBCFileUnlock(int nFlags);

/* 1 when the path exists, 0 otherwise. */
VARNCORE_API int VLIBCFileExist(const char *pszPath);
/* Appends every line of the file, newline kept, to *ppsl; a last line without a newline is
 * read whole. Returns the number of lines read, or -1. */
VARNCORE_API int VLIBCFileReadLines(const char *pszPath, VLIBSZLIST **ppsl);

/* Services: run key in /etc/varn/services.conf, control script /etc/init.d/<name>. */
VARNCORE_API int VLIBServiceIsEnabled(const char *pszName); /* 1 or 0 */
VARNCORE_API int VLIBServiceIsRunning(const char *pszName); /* 1 or 0 */
VARNCORE_API int VLIBServiceStart(const char *pszName, int nFlags);
VARNCORE_API int VLIBServiceStop(const char *pszName, int nFlags);
VARNCORE_API int VLIBServiceRestart(const char *pszName);
VARNCORE_API int VLIBServicecfgRunKeySet(const char *pszName, int nRunKey); /* 1 run, 2 not */

/* 1 when a process whose /proc/<pid>/comm equals pszName is alive and runs as root, or is the
 * one the pid file /run/<pszName>.pid names; else 0. */
VARNCORE_API int VLIBCIsProcAlive(const char *pszName);
/* Runs the program (below the root) with up to four arguments (NULL ends them), without a
 * shell, and waits. 0 when it exited 0, -1 otherwise. The program gets a fixed environment:
 * PATH, LANG, and VARN_SYSROOT only where this process honours it. */
VARNCORE_API int VLIBCExec(const char *pszProgram, const char *pszArg1, const char *pszArg2,
                           const char *pszArg3, const char *pszArg4);
/* A new list of the user's gids in decimal, primary group first; NULL on failure. */
VARNCORE_API VLIBSZLIST *VLIBGroupInfoListGet(const char *pszUser, int nFlags);

/* Writes pszPath below VARN_SYSROOT (read with secure_getenv) into szOut, or pszPath itself
 * when the variable is unset or empty. Returns szOut, or NULL when it does not fit or pszPath
 * is not absolute. */
VARNCORE_API const char *VLIBCRootPath(const char *pszPath, char *szOut, int cbOut);

#ifdef __cplusplus
}
#endif

#endif /* VARNCORE_H */
