/* Configures the TFTP server for PXE boot from a directory and restarts it. */
#include <stdio.h>
#include <string.h>

#include <varnftp.h>

/* Starts from the current record, so fields not assigned here are written back as read. Bad usage
   exits with 2, a failed read or write with 1. */
int main(int argc, char **argv) {
    TFTPCONF conf;

    if (argc < 2) {
        fprintf(stderr, "usage: %s ROOT [BOOTLOADER]\n", argv[0]);
        return 2;
    }
    if (VARNTFTPConfGet(&conf) != 0)
        return 1;
    /* Text too long for its field is cut without an error. */
    snprintf(conf.szRootPath, sizeof conf.szRootPath, "%s", argv[1]);
    snprintf(conf.szPXEBootLoader, sizeof conf.szPXEBootLoader, "%s",
             argc > 2 ? argv[2] : "pxelinux.0");
    conf.blEnabled = 1;
    conf.blPXEEnabled = 1;
    conf.blAllowWrite = 0;
    conf.blAllowAllClients = 1;
    if (VARNTFTPConfSet(&conf) != 0) {
        fprintf(stderr, "writing the TFTP settings failed\n");
        return 1;
    }
    /* A server that is not running is only reported; the exit status stays 0. */
    printf("TFTP root %s, boot loader %s, running: %s\n", conf.szRootPath, conf.szPXEBootLoader,
           VARNTFTPIsAlive() ? "yes" : "no");
    return 0;
}
