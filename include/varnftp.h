/*
 * varnftp.h - configuration of the appliance's file-transfer services (libvarnftp.so.5).
 *
 * FTP settings, FTP chroot rules, the SFTP configuration derived from them, and the TFTP
 * server used for PXE boot. Every function is one synchronous transaction over files and
 * platform calls; nothing is cached between calls.
 *
 * Conventions:
 *  - Results are 0 on success and -1 on failure; enumerations return a count or -1;
 *    predicates return 1 or 0.
 *  - A failure may record the last error (VLIBCErrGet, VLIBCErrorGetFile, VLIBCErrorGetLine);
 *    the file is the name of the module that failed. Codes: ERR_NOMEM, ERR_OPEN, ERR_WRITE,
 *    ERR_BAD_PARAM, ERR_STAT, ERR_RENAME, ERR_SUBCALL, ERR_LOCK, ERR_CONFLICT, ERR_NOT_DURABLE
 *    (varncore.h);
 *    VLIBCErrText gives each code's meaning in words.
 *  - Lists handed in belong to the caller. Records are allocated by the caller; only
 *    SFTPCONFIG owns heap members, released by VARNSFTPConfigFree.
 *  - Failures are logged to syslog at LOG_ERR.
 */
#ifndef VARNFTP_H
#define VARNFTP_H

#include <stddef.h>

#include "varncore.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VARNFTP_BUILDING)
#define VARNFTP_API __attribute__((visibility("default")))
#else
#define VARNFTP_API
#endif

/* The FTP server's configuration; 556 bytes without padding. */
typedef struct _FTPCONF {
    char szPort[8];            /* "ftpport", decimal text; "21" when empty */
    char szAnonymousRoot[492]; /* "ftpanonymousroot" */
    int blTransExtIP;          /* "ftp_trans_ext_ip" */
    int blFlowControl;         /* "ftpflowcontrol" */
    int nMaxUploadRate;        /* "ftpmaxuploadrate" */
    int nMaxDownloadRate;      /* "ftpmaxdownloadrate" */
    int blAnonymousLogin;      /* "ftpanonymouslogin" */
    int blAnonymousChroot;     /* "ftpanonymouschroot" */
    int nLowPort;              /* "ftplowport" */
    int nHighPort;             /* "ftphighport" */
    int nServiceMode;          /* bit 0 "ftpd" enabled, bit 1 "ftpd-ssl" enabled; read only */
    int blSupportUTF8;         /* "ftpsupportutf8" */
    int nMaxConnPerIP;         /* "ftpmaxconnperip" */
    int blXferLog;             /* "ftpxferlog" */
    int blEnableFXP;           /* "ftp_enable_fxp" */
    int blUserChroot;          /* "ftpUserChroot" */
} FTPCONF;

/* The SFTP configuration: a read-only view derived from the FTP settings. */
typedef struct _SFTPCONFIG {
    int blEnabled;
    int blUserChroot;
    int blAnonymousLogin;
    int blAnonymousChroot;
    int blXferLog;
    int nPort;
    char *pszAnonymousRoot;    /* owned; NULL when the FTP anonymous root is empty */
    VLIBSZLIST *pslChrootUser; /* owned; the users confined to their home directory */
} SFTPCONFIG;

/* The TFTP and PXE configuration. */
typedef struct _TFTPCONF {
    int blEnabled;
    int blPXEEnabled;
    int blAllowWrite;
    int blAllowAllClients;
    char szRootPath[4096];
    char szPXEBootLoader[4096];
    char szClientFrom[16];
    char szClientTo[16];
    int blXferLog;
    int nTimeout;
} TFTPCONF;

/* Compile-time layout checks that hold in C99, C11 and C++ alike. */
#define VARNFTP_LAYOUT_CHECK(name, cond) typedef char varnftp_layout_##name[(cond) ? 1 : -1]
VARNFTP_LAYOUT_CHECK(ftpconf_size, sizeof(FTPCONF) == 556);
VARNFTP_LAYOUT_CHECK(ftpconf_root, offsetof(FTPCONF, szAnonymousRoot) == 8);
VARNFTP_LAYOUT_CHECK(ftpconf_transextip, offsetof(FTPCONF, blTransExtIP) == 500);
VARNFTP_LAYOUT_CHECK(ftpconf_servicemode, offsetof(FTPCONF, nServiceMode) == 532);
VARNFTP_LAYOUT_CHECK(ftpconf_userchroot, offsetof(FTPCONF, blUserChroot) == 552);
VARNFTP_LAYOUT_CHECK(sftpconfig_port, offsetof(SFTPCONFIG, nPort) == 20);
VARNFTP_LAYOUT_CHECK(sftpconfig_root,
                     offsetof(SFTPCONFIG, pszAnonymousRoot) ==
                         ((24 + sizeof(void *) - 1) / sizeof(void *)) * sizeof(void *));
VARNFTP_LAYOUT_CHECK(sftpconfig_list, offsetof(SFTPCONFIG, pslChrootUser) ==
                                          offsetof(SFTPCONFIG, pszAnonymousRoot) + sizeof(char *));
VARNFTP_LAYOUT_CHECK(tftpconf_root, offsetof(TFTPCONF, szRootPath) == 16);
VARNFTP_LAYOUT_CHECK(tftpconf_loader, offsetof(TFTPCONF, szPXEBootLoader) == 4112);
VARNFTP_LAYOUT_CHECK(tftpconf_from, offsetof(TFTPCONF, szClientFrom) == 8208);
VARNFTP_LAYOUT_CHECK(tftpconf_to, offsetof(TFTPCONF, szClientTo) == 8224);
VARNFTP_LAYOUT_CHECK(tftpconf_xferlog, offsetof(TFTPCONF, blXferLog) == 8240);
VARNFTP_LAYOUT_CHECK(tftpconf_size, sizeof(TFTPCONF) == 8248);
#undef VARNFTP_LAYOUT_CHECK

/* ---- Constants of the interface ---- */

/* The library formats rule lines into buffers of VARNFTP_RULE_SIZE bytes and reads targets into
 * buffers of VARNFTP_TARGET_SIZE bytes: a target that does not fit cannot confine anyone. */
#define VARNFTP_RULE_SIZE 2048
#define VARNFTP_TARGET_SIZE 4096

/* userTypeFlags of the chroot user enumerations (the platform's account types). */
#define VARNFTP_USER_LOCAL 1
#define VARNFTP_USER_DOMAIN 2
#define VARNFTP_USER_LDAP 8

/* flags of VARNSFTPConfigGet: which parts of the record to fill. */
#define VARNSFTP_CONFIG_BASIC 1
#define VARNSFTP_CONFIG_CHROOT_USERS 2

/* actions of VARNTFTPService. */
#define VARNTFTP_SERVICE_START 0
#define VARNTFTP_SERVICE_STOP 1
#define VARNTFTP_SERVICE_RESTART 2

/* ---- Chroot rule record ----
 * A rule is one line "user:<uid>:<target>" or "group:<gid>:<target>". Only the exact kind
 * "user" makes a user rule. The target ("/home", "/home/sub", "/<share>/sub") is everything
 * after the second ':'.
 */

/* Writes the rule line of a user rule (blForUser non-zero) or group rule into pszRule, a buffer
 * of cbRule bytes.
 * Returns 0, or -1 with ERR_BAD_PARAM when pszRule or pszChrootTarget is NULL, cbRule is not
 * positive, the target holds CR or LF, ulId is above 32 bits (the parser would refuse the
 * line), or the line does not fit (pszRule is left empty: a cut rule is never returned);
 * ERR_SUBCALL on an output error. */
VARNFTP_API int VARNFTPChrootRuleFormat(char *pszRule, int cbRule, int blForUser,
                                        unsigned long ulId, const char *pszChrootTarget);

/* Parses a rule line: *pblRuleForUser receives 1 or 0, *pulId the id, pszChrootTarget the target
 * (cut to cbChrootTarget bytes, always terminated).
 * Returns 0, or -1 with ERR_BAD_PARAM (a NULL pointer, a size that is not positive, fewer than
 * three fields), ERR_SUBCALL (the id is not wholly decimal; a split, join or output error) or
 * ERR_NOMEM. The kind and id may already be written when the id check fails. */
VARNFTP_API int VARNFTPChrootRuleParse(const char *pszRule, int *pblRuleForUser,
                                       unsigned long *pulId, char *pszChrootTarget,
                                       int cbChrootTarget);

/* Parses a rule line like VARNFTPChrootRuleParse, then writes the name of the user or group its
 * id denotes into pszName (cbName bytes). The id itself is not returned.
 * Returns 0, or -1 with ERR_BAD_PARAM for a missing pointer or size, ERR_SUBCALL when the line
 * does not parse or no account has the id. */
VARNFTP_API int VARNFTPChrootRuleParseToName(const char *pszRule, int *pblRuleForUser,
                                             char *pszName, int cbName, char *pszChrootTarget,
                                             int cbChrootTarget);

/* ---- Chroot rule file /usr/varn/etc/ftpchrootrule.conf ---- */

/* Empties the caller's list *ppChrootRuleList (allocated by the caller, which keeps owning it)
 * and appends the valid rules of the rule file in file order; lines that do not parse are
 * skipped. A missing file means no rules.
 * Returns the number of rules, or -1: ERR_BAD_PARAM for a NULL argument; otherwise the
 * platform's error when the file cannot be read. */
VARNFTP_API int VARNFTPChrootRuleEnum(VLIBSZLIST **ppChrootRuleList);

/* Replaces the rule file with the list's lines, in order, atomically and durably (a new file
 * gets the default mode, an existing one keeps its mode). The list stays the caller's and is
 * not changed.
 * Returns 0, or -1 with ERR_BAD_PARAM (NULL list, or an item holding CR or LF), ERR_STAT,
 * ERR_OPEN (also for the editors' lock file, on a read-only file system for one), ERR_LOCK
 * (another editor held the lock all along), ERR_WRITE or ERR_RENAME, all of which leave the old
 * file whole; or ERR_NOT_DURABLE: the new rules are in place, but their directory could not be
 * synced, so they may not survive a power loss. */
VARNFTP_API int VARNFTPChrootRuleSave(VLIBSZLIST *pslChrootRule);

/* Saves pslRules as VARNFTPChrootRuleSave does, but only if the rule file still holds exactly
 * the rules of pslExpected, in order (the list an earlier VARNFTPChrootRuleEnum gave): the
 * file is read again and written under the editors' lock, so that no edit saved by another
 * program in between is lost. Neither list is changed.
 * Returns 0, or -1: ERR_CONFLICT when the rules changed since pslExpected was read (nothing is
 * written; read again, redo the edit and retry); ERR_BAD_PARAM (a NULL list, or an item of
 * pslRules holding CR or LF); ERR_NOMEM; ERR_LOCK; ERR_SUBCALL when the rules cannot be read;
 * otherwise the errors of VARNFTPChrootRuleSave. */
VARNFTP_API int VARNFTPChrootRuleSaveIfUnchanged(VLIBSZLIST *pslExpected, VLIBSZLIST *pslRules);

/* ---- Chroot rule editing ----
 * Each edit reads the rule file, changes the rule set and writes it back whole, serialised
 * against other editors by a lock file beside the rule file. Lines that do not parse disappear
 * at the next edit. Lists handed in stay the caller's and are not changed. */

/* Puts a home rule ("user:<uid>:/home") for each named user in front of all rules, in the
 * order given. Names that no account has are skipped.
 * Returns 0, or -1 with ERR_BAD_PARAM (NULL list), ERR_NOMEM, or ERR_SUBCALL when the rules
 * cannot be read or written. */
VARNFTP_API int VARNFTPAddChrootUser(VLIBSZLIST *pAddUserList);

/* Replaces the whole rule set by home rules for the users named in a comma-separated text, in
 * its order; unknown names are skipped, and the file is not read.
 * Returns 0, or -1 with ERR_BAD_PARAM (NULL text) or ERR_SUBCALL. */
VARNFTP_API int VARNUISetFTPChrootList(const char *pszUserNames);

/* Deletes every user rule of the named users (blForUser non-zero) or every group rule of the
 * named groups (blForUser 0), whatever their targets. Unknown names are logged and skipped.
 * Returns 0, or -1 with ERR_BAD_PARAM (NULL list), ERR_NOMEM, or the error of the deletion by
 * id. */
VARNFTP_API int VARNFTPChrootRuleDelete(int blForUser, VLIBSZLIST *pslName);

/* Deletes every rule of the kind (1 user rules, 0 group rules) whose id, written as "%lu", is
 * in pslId. Ids compare as texts: "0501" matches nothing.
 * Returns 0, or -1 with ERR_BAD_PARAM (NULL list), ERR_NOMEM or ERR_SUBCALL. */
VARNFTP_API int VARNFTPChrootRuleDeleteById(int blForUser, VLIBSZLIST *pslId);

/* VARNFTPChrootRuleDelete(1, pslName). */
VARNFTP_API int VARNFTPDeleteChrootUser(VLIBSZLIST *pslName);

/* Deletes every rule whose principal is not an existing local account or group (domain and
 * directory-service principals, and ids no account has any more).
 * Returns 0, or -1 with ERR_NOMEM or ERR_SUBCALL. */
VARNFTP_API int VARNFTPChrootDomainRuleDeleteAll(void);

/* VARNFTPChrootDomainRuleDeleteAll(). */
VARNFTP_API int VARNFTPDeleteAllChrootDomainUser(void);

/* ---- Chroot path resolution ---- */

/* Answers the directory to which FTP confines the user: the first rule, in file order, for the
 * user's uid or one of the user's groups decides. szChrootPath (cbChrootPath bytes) receives the
 * user's home or the share's path, followed by the rule's sub-path; *pblIsHomeShare receives 1
 * for the home, 0 for a share. With no applicable rule the path is empty, the flag untouched.
 * The home or the share's folder may be a symbolic link; a sub-path that does not exist yet is
 * answered (the server refuses to confine a login into it).
 * Returns 0, or -1: ERR_BAD_PARAM for a missing argument, a negative size, or a path that does
 * not fit the buffer (never a cut path); the platform's error when the user, the groups, the
 * rules or the share cannot be read (ERR_NO_SUCH_SHARE for a missing share); ERR_NOT_FOUND
 * when the home or the share's folder is empty; ERR_STAT when a component of the sub-path
 * cannot be examined. The groups' listing can be cut short without failing, so a group rule
 * ahead of the deciding rule whose group the listing leaves out is confirmed by that group's
 * own lookup (its member list); when the directory cannot answer that group the answer fails
 * with that lookup's error (ERR_NOT_FOUND: the directory knows no such group, which is also
 * what an unreachable directory answers): the account may be a member.
 * An invalid deciding rule fails with -1 and leaves the last error as it was, so that a caller
 * which clears it first tells "this account's rule cannot confine" (refuse its logins) from "a
 * lookup failed": a target shorter than 2 characters or too long to read whole, a sub-path
 * with a ".." segment or through a symbolic link that exists, or a home or share folder that is
 * not an absolute path or has a ".." segment. The check sees the file system as it is during
 * the call: a directory replaced by a link afterwards is the server's to refuse. */
VARNFTP_API int VARNFTPChrootPathGet(const char *pszUserName, char *szChrootPath, int cbChrootPath,
                                     int *pblIsHomeShare);

/* ---- Chroot user enumeration ----
 * userTypeFlags: 1 local, 2 domain, 8 directory-service accounts. Domain accounts take part only
 * while "domainjoined" and "enableduserhome" are "yes", directory-service accounts while
 * "ldapbinded" and "enableluserhome" are; the domain type takes precedence over the other.
 * pszSubstr (any case) and pszDomain (exact) filter; NULL or empty means no filter. */

/* Appends to the caller's list the names of the users with a home rule; a rule whose uid no
 * account has is skipped. Returns the caller's list count afterwards, or -1 (NULL address or
 * list; a list allocation, push or merge failure; ERR_SUBCALL when the rules cannot be read or
 * a uid lookup fails for another reason than a missing account). */
VARNFTP_API int VARNFTPChrootUserEnum(VLIBSZLIST **ppUserList, int userTypeFlags,
                                      const char *pszSubstr, const char *pszDomain);

/* Appends to the caller's list the names of the accounts of the selected types, less "guest"
 * and less the users VARNFTPChrootUserEnum lists for the same selection. Returns the caller's
 * list count afterwards, or -1 when an enumeration, the chrooted-user listing or a removal
 * fails (what was added stays). */
VARNFTP_API int VARNFTPNonChrootUserEnum(VLIBSZLIST **ppUserList, int userTypeFlags,
                                         const char *pszSubstr, const char *pszDomain);

/* ---- FTP configuration record (/etc/varninfo.conf) ---- */

/* Fills the caller's record from fifteen settings keys and the enabled state of the services
 * "ftpd" and "ftpd-ssl". Booleans come back 0 or 1; an empty port reads as "21". It takes no
 * lock: when the settings file is replaced while it reads, it reads again, so that the record
 * is one writer's.
 * Returns 0, or -1 (ERR_BAD_PARAM for NULL; otherwise the platform's error of the failing read,
 * with the fields before it filled and the rest zero). */
VARNFTP_API int VARNFTPConfGet(FTPCONF *pFtpConf);

/* Writes the record's fifteen keys (not nServiceMode) under the settings-file lock, as one
 * replacement of the settings file: a reader or a crash sees all of the old record or all of
 * the new. An empty szPort is set to "21" in the caller's record. Both passive ports must be
 * above 1024, or "0" and "0" are stored.
 * Returns 0, or -1: ERR_BAD_PARAM (NULL, an unterminated text, or a quote or control character
 * in a text); ERR_SUBCALL when blUserChroot is set while "userHomeEnable" is not "yes"; the
 * platform's error when the lock, a key write or the file's replacement fails. Nothing is
 * written on any failure but ERR_NOT_DURABLE (the new record is in place but may not survive a
 * power loss).
 * A caller that reads the record, changes it and writes it back loses the edits that other
 * programs make in between: hold the settings-file lock around the whole cycle
 * (VLIBCFileLock(0x806, 5) ... VLIBCFileUnlock(0x800), whose result then tells whether the
 * record was written), or write with VARNFTPConfSetIfUnchanged. */
VARNFTP_API int VARNFTPConfSet(FTPCONF *pFtpConf);

/* Writes pFtpConf as VARNFTPConfSet does, only if the stored record still reads as pExpected
 * (as an earlier VARNFTPConfGet returned it: texts, numbers and the truth of the switches;
 * nServiceMode does not count), compared and written under the settings-file lock. Neither
 * record is changed, but for an empty szPort of pFtpConf, set to "21".
 * Returns 0, or -1: ERR_CONFLICT when the stored record differs from pExpected (nothing is
 * written; read again, redo the change and retry); ERR_BAD_PARAM for a NULL record or an
 * unterminated text of pExpected; otherwise the errors of VARNFTPConfSet, and the platform's
 * error when the stored record cannot be read. */
VARNFTP_API int VARNFTPConfSetIfUnchanged(const FTPCONF *pExpected, FTPCONF *pFtpConf);

/* ---- FTP single settings ----
 * Getters of the switches answer non-zero when the key holds "yes"; VARNFTPFIPSEnabledGet
 * answers 1, 0 or -1 when the settings file cannot be read. Setters store "yes" for any
 * non-zero value and "no" for zero, and return 0 or -1. */

VARNFTP_API int VARNFTPUseUTF8Get(void); /* "ftp_use_utf8" */
VARNFTP_API int VARNFTPUseUTF8Set(int blEnable);
VARNFTP_API int VARNFTPUmaskEnabledGet(void); /* "ftp_enable_umask" */
VARNFTP_API int VARNFTPUmaskEnabledSet(int blEnable);
VARNFTP_API int VARNFTPASCIIEnabledGet(void); /* "ftp_enable_ascii_mode" */
VARNFTP_API int VARNFTPASCIIEnabledSet(int blEnable);
VARNFTP_API int VARNFTPFIPSEnabledGet(void); /* "ftp_enable_fips" */
VARNFTP_API int VARNFTPFIPSEnabledSet(int blEnable);
/* The FTP timeout ("ftptimeout"), 1 to 7200; 300 when missing or out of range (logged). */
VARNFTP_API int VARNFTPTimeOutGet(void);
/* Stores a timeout of 1 to 7200; any other value is logged and refused with -1. */
VARNFTP_API int VARNFTPTimeOutSet(int nTimeOut);

/* ---- FTP share enumeration ---- */

/* Appends to the caller's list the names of the shares on which the account "ftp" is not
 * denied, in the registry's order; flags are passed to the platform's share enumeration.
 * Returns 0, or -1 (ERR_BAD_PARAM for a NULL list; the platform's error when the shares cannot
 * be listed or a name cannot be appended, in which case nothing is appended). */
VARNFTP_API int VARNFTPShareEnum(VLIBSZLIST **ppShareList, int flags);

/* ---- SFTP configuration ---- */

/* Fills the parts of the caller's record that flags selects: bit 1 the basic part (enabled
 * state of "sftp", the FTP confinement, anonymous and logging switches, the port "sftpPort"
 * (22 unless 1 to 65535), a heap copy of the anonymous root), bit 2 the list of users confined
 * to their home. The record must hold no owned members on entry (zeroed or freed).
 * Returns 0: the caller then owns the record's members and releases them with
 * VARNSFTPConfigFree. Returns -1 when pSftpConfig is NULL or the basic part cannot be read; the
 * record is then already released and all zero. A missing chrooted-user list is not a failure
 * (pslChrootUser stays NULL). */
VARNFTP_API int VARNSFTPConfigGet(int flags, SFTPCONFIG *pSftpConfig);

/* Releases the record's owned members and zeroes it. NULL, and a released record, are fine. */
VARNFTP_API void VARNSFTPConfigFree(SFTPCONFIG *pSftpConfig);

/* 1 when the record holds a chrooted-user list naming the user (any case), else 0. */
VARNFTP_API int VARNSftpIsUserChroot(const char *pszUserName, const SFTPCONFIG *pSftpConfig);

/* ---- SFTP service control ---- */

/* 1 when the service "sftp" is enabled and a process "sshd" is alive; 0 otherwise, also when
 * the configuration cannot be read. */
VARNFTP_API int VARNSFTPIsAlive(void);

/* Runs "/usr/varn/bin/varnsshdutils --hup sftpd" to make the SFTP server reload. Returns 0, or
 * -1 with the platform's error when it cannot be run or fails. */
VARNFTP_API int VLIBSFTPHup(void);

/* ---- TFTP configuration and service control ---- */

/* Clears and fills the caller's record from the settings keys "pxebootloader" and "pxeenable",
 * the enabled state of the service "tftp" and the INI file /etc/opentftp.ini (defaults when it
 * cannot be read: empty root and range, all clients, no writes, timeout 3).
 * Returns 0, or -1 (ERR_BAD_PARAM for NULL; a settings read or the "write" key failing). */
VARNFTP_API int VARNTFTPConfGet(TFTPCONF *pTftpConf);

/* Writes the record (only read) under the settings-file lock: "pxebootloader", the run key of
 * "tftp", "tftpxferlog", "pxeenable", then the INI file, replaced atomically and durably. The
 * three settings keys are one replacement of the settings file and the run key one of the
 * service file, both made when the lock is released, after the INI file is in place.
 * Returns 0, or -1: ERR_BAD_PARAM before anything is written (NULL, an unterminated text or a
 * control character in a text); the platform's error of a failing key or run key write
 * (nothing is written then); ERR_STAT, ERR_OPEN, ERR_WRITE or ERR_RENAME when the INI file
 * cannot be replaced (it stays as it was; the settings keys and the run key are written at the
 * release all the same); the platform's error when the settings file or the service file cannot
 * be replaced at the release (the INI file is new then; of the two, one written before the
 * failing one stays written); ERR_NOT_DURABLE when everything is in place but may not survive
 * a power loss. A read-change-write cycle of the record is protected as for VARNFTPConfSet:
 * the settings-file lock around it, or VARNTFTPConfSetIfUnchanged. */
VARNFTP_API int VARNTFTPConfSet(const TFTPCONF *pTftpConf);

/* Writes pTftpConf as VARNTFTPConfSet does, only if the stored configuration still reads as
 * pExpected (as an earlier VARNTFTPConfGet returned it: the texts, the timeout and the truth of
 * the switches; the client range only while not every client is allowed), compared and written
 * under the settings-file lock. Neither record is changed.
 * Returns 0, or -1: ERR_CONFLICT when the stored configuration differs from pExpected (nothing
 * is written; read again, redo the change and retry); ERR_BAD_PARAM for a NULL record or an
 * unterminated text of pExpected; otherwise the errors of VARNTFTPConfGet and VARNTFTPConfSet. */
VARNFTP_API int VARNTFTPConfSetIfUnchanged(const TFTPCONF *pExpected, const TFTPCONF *pTftpConf);

/* The running state of the service "tftp", as the service manager answers it. */
VARNFTP_API int VARNTFTPIsAlive(void);

/* Starts (0), stops (1) or restarts (2) the service "tftp". Returns 0, or -1 for another
 * action code or when the service manager fails. */
VARNFTP_API int VARNTFTPService(int action);

#ifdef __cplusplus
}
#endif

#endif /* VARNFTP_H */
