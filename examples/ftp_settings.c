/* Reads the FTP configuration, moves the server to another port and a passive port range, and
 * writes it back only while no other program changed the record in between (else reads again
 * and retries). */
#include <stdio.h>
#include <string.h>

#include <varnftp.h>

int main(int argc, char **argv) {
    const char *port = argc > 1 ? argv[1] : "2121";
    FTPCONF read, conf;

    for (int attempt = 0;; ++attempt) {
        if (VARNFTPConfGet(&read) != 0) {
            fprintf(stderr, "reading the FTP settings failed: error 0x%04X (%s:%d)\n",
                    VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
            return 1;
        }
        if (attempt == 0)
            printf("port %s, anonymous login %s\n", read.szPort,
                   read.blAnonymousLogin ? "on" : "off");
        conf = read;
        snprintf(conf.szPort, sizeof conf.szPort, "%s", port);
        conf.nLowPort = 30000;
        conf.nHighPort = 30100;
        if (VARNFTPConfSetIfUnchanged(&read, &conf) == 0)
            break;
        if (VLIBCErrGet() != ERR_CONFLICT || attempt == 4) {
            fprintf(stderr, "writing the FTP settings failed: error 0x%04X (%s:%d)\n",
                    VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
            return 1;
        }
    }
    if (VARNFTPConfGet(&conf) != 0)
        return 1;
    printf("port %s, passive ports %d-%d\n", conf.szPort, conf.nLowPort, conf.nHighPort);
    return 0;
}
