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
 *    ERR_BAD_PARAM, ERR_STAT, ERR_RENAME, ERR_SUBCALL (varncore.h).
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
    char *pszAnonymousRoot;     /* owned; NULL when the FTP anonymous root is empty */
    VLIBSZLIST *pslChrootUser;  /* owned; the users confined to their home directory */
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
VARNFTP_LAYOUT_CHECK(sftpconfig_root, offsetof(SFTPCONFIG, pszAnonymousRoot) ==
                                          ((24 + sizeof(void *) - 1) / sizeof(void *)) *
                                              sizeof(void *));
VARNFTP_LAYOUT_CHECK(sftpconfig_list, offsetof(SFTPCONFIG, pslChrootUser) ==
                                          offsetof(SFTPCONFIG, pszAnonymousRoot) +
                                              sizeof(char *));
VARNFTP_LAYOUT_CHECK(tftpconf_root, offsetof(TFTPCONF, szRootPath) == 16);
VARNFTP_LAYOUT_CHECK(tftpconf_loader, offsetof(TFTPCONF, szPXEBootLoader) == 4112);
VARNFTP_LAYOUT_CHECK(tftpconf_from, offsetof(TFTPCONF, szClientFrom) == 8208);
VARNFTP_LAYOUT_CHECK(tftpconf_to, offsetof(TFTPCONF, szClientTo) == 8224);
VARNFTP_LAYOUT_CHECK(tftpconf_xferlog, offsetof(TFTPCONF, blXferLog) == 8240);
VARNFTP_LAYOUT_CHECK(tftpconf_size, sizeof(TFTPCONF) == 8248);
#undef VARNFTP_LAYOUT_CHECK

/* ---- Chroot rule record: one line "user|group:<id>:<target>" ---- */

/* Formats a rule into pszRule (cbRule bytes). Fails with ERR_BAD_PARAM when an argument is
 * missing, the line would not fit, or the target holds CR or LF. */
VARNFTP_API int VARNFTPChrootRuleFormat(char *pszRule, int cbRule, int blForUser,
                                        unsigned long ulId, const char *pszChrootTarget);
/* Parses a rule line into its kind (1 user, 0 group), id and target. */
VARNFTP_API int VARNFTPChrootRuleParse(const char *pszRule, int *pblRuleForUser,
                                       unsigned long *pulId, char *pszChrootTarget,
                                       int cbChrootTarget);
/* Parses a rule line and writes the name of the user or group its id denotes. */
VARNFTP_API int VARNFTPChrootRuleParseToName(const char *pszRule, int *pblRuleForUser,
                                             char *pszName, int cbName, char *pszChrootTarget,
                                             int cbChrootTarget);

/* ---- Chroot rule file ---- */

/* Empties *ppChrootRuleList and fills it with the valid rules of the rule file, in order.
 * Returns their count, or -1. */
VARNFTP_API int VARNFTPChrootRuleEnum(VLIBSZLIST **ppChrootRuleList);
/* Replaces the rule file, atomically and durably, with the list's lines. */
VARNFTP_API int VARNFTPChrootRuleSave(VLIBSZLIST *pslChrootRule);

/* ---- Chroot rule editing ---- */

VARNFTP_API int VARNFTPAddChrootUser(VLIBSZLIST *pAddUserList);
VARNFTP_API int VARNUISetFTPChrootList(const char *pszUserNames);
VARNFTP_API int VARNFTPChrootRuleDelete(int blForUser, VLIBSZLIST *pslName);
VARNFTP_API int VARNFTPChrootRuleDeleteById(int blForUser, VLIBSZLIST *pslId);
VARNFTP_API int VARNFTPDeleteChrootUser(VLIBSZLIST *pslName);
VARNFTP_API int VARNFTPChrootDomainRuleDeleteAll(void);
VARNFTP_API int VARNFTPDeleteAllChrootDomainUser(void);

/* ---- Chroot path resolution ---- */

VARNFTP_API int VARNFTPChrootPathGet(const char *pszUserName, char *szChrootPath,
                                     int cbChrootPath, int *pblIsHomeShare);

/* ---- Chroot user enumeration ---- */

VARNFTP_API int VARNFTPChrootUserEnum(VLIBSZLIST **ppUserList, int userTypeFlags,
                                      const char *pszSubstr, const char *pszDomain);
VARNFTP_API int VARNFTPNonChrootUserEnum(VLIBSZLIST **ppUserList, int userTypeFlags,
                                         const char *pszSubstr, const char *pszDomain);

/* ---- FTP configuration record ---- */

VARNFTP_API int VARNFTPConfGet(FTPCONF *pFtpConf);
VARNFTP_API int VARNFTPConfSet(FTPCONF *pFtpConf);

/* ---- FTP single settings ---- */

VARNFTP_API int VARNFTPUseUTF8Get(void);
VARNFTP_API int VARNFTPUseUTF8Set(int blEnable);
VARNFTP_API int VARNFTPUmaskEnabledGet(void);
VARNFTP_API int VARNFTPUmaskEnabledSet(int blEnable);
VARNFTP_API int VARNFTPASCIIEnabledGet(void);
VARNFTP_API int VARNFTPASCIIEnabledSet(int blEnable);
VARNFTP_API int VARNFTPFIPSEnabledGet(void);
VARNFTP_API int VARNFTPFIPSEnabledSet(int blEnable);
VARNFTP_API int VARNFTPTimeOutGet(void);
VARNFTP_API int VARNFTPTimeOutSet(int nTimeOut);

/* ---- FTP share enumeration ---- */

VARNFTP_API int VARNFTPShareEnum(VLIBSZLIST **ppShareList, int flags);

/* ---- SFTP configuration ---- */

VARNFTP_API int VARNSFTPConfigGet(int flags, SFTPCONFIG *pSftpConfig);
VARNFTP_API void VARNSFTPConfigFree(SFTPCONFIG *pSftpConfig);
VARNFTP_API int VARNSftpIsUserChroot(const char *pszUserName, const SFTPCONFIG *pSftpConfig);

/* ---- SFTP service control ---- */

VARNFTP_API int VARNSFTPIsAlive(void);
VARNFTP_API int VLIBSFTPHup(void);

/* ---- TFTP configuration and service control ---- */

VARNFTP_API int VARNTFTPConfGet(TFTPCONF *pTftpConf);
VARNFTP_API int VARNTFTPConfSet(const TFTPCONF *pTftpConf);
VARNFTP_API int VARNTFTPIsAlive(void);
VARNFTP_API int VARNTFTPService(int action);

#ifdef __cplusplus
}
#endif

#endif /* VARNFTP_H */
