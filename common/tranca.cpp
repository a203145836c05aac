#include "common/tranca.h"

#include "common/abertura.h"
#include "common/ficheiro.h"
#include "common/medicamento.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static bool tranca(int fd, int64_t byte)
{
    struct flock tranca {};
    tranca.l_type = F_WRLCK;
    tranca.l_whence = SEEK_SET;
    tranca.l_start = byte;
    tranca.l_len = 1;
    while (fcntl(fd, F_OFD_SETLKW, &tranca) == -1)
        if (errno != EINTR)
            return false;
    return true;
}

// Whether the name BD.bin still leads to the open file `fd`: 1 when it does,
// 0 when it leads to another file or to none (the file was replaced, by a
// restore from a copy or an editor's save, or removed), -1 with errno set
// when that cannot be told.
static int o_nome_ainda_o_leva(int fd)
{
    struct stat aberto, nome;
    if (fstat(fd, &aberto) == -1)
        return -1;
    if (stat(nome_ficheiro, &nome) == -1)
        return errno == ENOENT ? 0 : -1;
    return mesmo_ficheiro(aberto, nome);
}

int abre_trancado(int modo, const char *rotulo, int64_t byte, bool &encontrado)
{
    for (int vez = 0; vez <= substituicoes; ++vez) {
        const int fd = abre_ficheiro(modo, rotulo, &encontrado);
        if (fd == -1)
            return -1;
        encontrado = true;
        if (!tranca(fd, byte)) {
            const int erro = errno;
            close(fd);
            reporta(nome_ficheiro, erro);
            return -1;
        }
        const int mesmo = o_nome_ainda_o_leva(fd);
        if (mesmo == 1)
            return fd;
        const int erro = errno;
        close(fd);
        if (mesmo == -1) {
            reporta(nome_ficheiro, erro);
            return -1;
        }
    }
    reporta_texto(nome_ficheiro, "replaced %d times while this run waited for its lock; nothing was done", substituicoes);
    return -1;
}
