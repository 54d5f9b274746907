/* Reads the FTP configuration, moves the server to another port and a passive port range,
 * and writes it back. */
#include <stdio.h>
#include <string.h>

#include <varnftp.h>

/* Reads the whole record, changes three fields and writes it back, so the other settings go back
   as they were read. The second read shows what was stored, not merely what was asked for. */
int main(int argc, char **argv) {
    const char *port = argc > 1 ? argv[1] : "2121";
    FTPCONF conf;

    if (VARNFTPConfGet(&conf) != 0) {
        fprintf(stderr, "reading the FTP settings failed: error 0x%04X (%s:%d)\n",
                VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return 1;
    }
    printf("port %s, anonymous login %s\n", conf.szPort, conf.blAnonymousLogin ? "on" : "off");

    /* A port text longer than the field is cut, and still ends in a NUL. */
    snprintf(conf.szPort, sizeof conf.szPort, "%s", port);
    conf.nLowPort = 30000;
    conf.nHighPort = 30100;
    if (VARNFTPConfSet(&conf) != 0) {
        fprintf(stderr, "writing the FTP settings failed: error 0x%04X (%s:%d)\n",
                VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return 1;
    }
    if (VARNFTPConfGet(&conf) != 0)
        return 1;
    printf("port %s, passive ports %d-%d\n", conf.szPort, conf.nLowPort, conf.nHighPort);
    return 0;
}
