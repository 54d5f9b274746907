/* Confines users to their home directories and shows where each one lands. */
#include <stdio.h>

#include <varnftp.h>

/* Gathers the arguments into one list, applies it in a single call, then looks up each user's
   path. A failed lookup is printed and skipped without changing the exit status. */
int main(int argc, char **argv) {
    VLIBSZLIST *users = VLIBCSzListAlloc(16);
    int i;

    if (users == NULL)
        return 1;
    /* The list is passed by address, so the call can put another pointer in users. */
    for (i = 1; i < argc; ++i)
        VLIBCSzListPush(&users, argv[i]);
    if (VARNFTPAddChrootUser(users) != 0) {
        fprintf(stderr, "confining the users failed: error 0x%04X (%s:%d)\n", VLIBCErrGet(),
                VLIBCErrorGetFile(), VLIBCErrorGetLine());
        VLIBCSzListFree(users);
        return 1;
    }
    for (i = 0; i < users->nCount; ++i) {
        char path[4096];
        int is_home = 0;
        if (VARNFTPChrootPathGet(users->ppszItem[i], path, sizeof path, &is_home) != 0) {
            printf("%s: cannot resolve (error 0x%04X)\n", users->ppszItem[i], VLIBCErrGet());
            continue;
        }
        /* An empty path is how a user without confinement shows up. */
        printf("%s: %s%s\n", users->ppszItem[i], path[0] ? path : "(not confined)",
               path[0] && is_home ? " (home)" : "");
    }
    VLIBCSzListFree(users);
    return 0;
}
