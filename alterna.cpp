// alterna <nome>: deletes the medicine <nome> of BD.bin by marking its first
// record, or restores it when it was deleted. Runs of alterna follow one
// another through the semaphore of key 4567.
#include "common/chave.h"
#include "common/ficheiro.h"
#include "common/ipc.h"
#include "common/para_testes.h"
#include "common/semaforo_abandonado.h"
#include "common/sinais.h"
#include "common/tranca.h"
#include "common/varrimento.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int remover;  // the state semaphore's set id

static bool qualquer(int32_t)
{
    return true;
}

// Writes m back over record j, whole. A short write is continued. The old
// and new record differ only in byte 24, the low byte of `estado` (the file
// is little-endian on every host), so a write that fails part-way (a file
// size limit, a full disk) leaves the old record when it stopped short of
// that byte, and the new one when that byte reached the file. True when the
// new record is in the file; otherwise false, with errno set.
static bool escreve_registo(int fd, int64_t j)
{
    int64_t escritos = 0;
    if (escreve_tudo(fd, reinterpret_cast<const char *>(&m), sizeof m, j * tamanho_registo, escritos))
        return true;
    return escritos > static_cast<int64_t>(offsetof(medicamento, estado));
}

// The semaphore excludes only the runs that share this machine's IPC
// namespace: runs in two containers, or on two machines, that reach one
// BD.bin through a shared or network file system each have a set of their
// own. They are excluded by alterna's lock on the file (common/tranca.h),
// held from before the scan that finds the record until the file is closed,
// after the write-back is on the disk.

// What a run did, which says what it prints and its exit status.
enum class feito {
    nada,          // no record of the name
    apagou,        // deleted, and on the disk
    recuperou,     // restored, and on the disk
    invalido,      // a first record of an invalid state, left as it was
    sem_ficheiro,  // the file could not be opened: "Ficheiro nao encontrado"
    falhou,        // reported on standard error, the record as it was
    incerto,       // written back, but not made durable: reported on standard error
};

// Switches the state of the first record named `nome` in the open file,
// locked.
static feito alterna_em(int fd, std::string_view nome)
{
    const int64_t j = percorre(fd, nome, qualquer, modo_pedido());
    if (j == erro_leitura) {
        reporta(nome_ficheiro, errno);
        return feito::falhou;
    }
    if (j == nenhum_aceite)
        return feito::nada;

    const int32_t estado = ordem_do_ficheiro(m.estado);
    if (estado != apagado && estado != disponivel)
        return feito::invalido;
    m.estado = ordem_do_ficheiro(estado == apagado ? disponivel : apagado);
    // From the write-back on, a signal that would end the run is acted on
    // once the change is on the disk and its message printed: a run ended by
    // a signal has left the record as it was and printed nothing, or made
    // the change and said so.
    adia_sinais();
    if (!escreve_registo(fd, j)) {
        reporta(nome_ficheiro, errno);
        return feito::falhou;
    }
    // The change is reported only once it is on the disk: a failed write of
    // the page to the disk shows nowhere but here, and then the cache may
    // hold the new state while the disk holds the old one.
    while (fdatasync(fd) == -1) {
        if (errno == EINTR)
            continue;
        reporta(nome_ficheiro, errno, " (the record's state on disk is now uncertain)");
        return feito::incerto;
    }
    return estado == apagado ? feito::recuperou : feito::apagou;
}

static feito alterna(std::string_view nome)
{
    bool encontrado;
    const int fd = abre_trancado(O_RDWR, nome_ficheiro, byte_do_alterna, encontrado);
    if (fd == -1)
        return encontrado ? feito::falhou : feito::sem_ficheiro;
    feito f = alterna_em(fd, nome);
    // Once the change is on the disk, a failure to close the file takes
    // nothing from it.
    if (close(fd) == -1 && errno != EINTR) {
        reporta(nome_ficheiro, errno);
        if (f == feito::nada || f == feito::invalido)
            f = feito::falhou;
    }
    return f;
}

// Prints what the run did; the exit status: 0 when the run did its work, 1
// when the record is as it was and something failed, 3 when the change
// stands but could not be told as it should (its message could not be
// written, or it could not be made durable).
static int diz(feito f)
{
    const char *mudanca = nullptr;
    switch (f) {
    case feito::apagou:
        mudanca = "medicamento apagado";
        break;
    case feito::recuperou:
        mudanca = "ficheiro recuperado";
        break;
    case feito::invalido:
        puts("\nEstado Inválido\n");
        break;
    case feito::sem_ficheiro:
        puts("Ficheiro nao encontrado");
        break;
    case feito::nada:
    case feito::falhou:
    case feito::incerto:
        break;
    }
    if (mudanca == nullptr) {
        const bool escrito = fecha_saida();
        return f == feito::incerto ? 3 : f == feito::falhou || !escrito ? 1 : 0;
    }
    printf("\n%s\n\n", mudanca);
    char depois[64];
    std::snprintf(depois, sizeof depois, "; the change was made (%s)", mudanca);
    return fecha_saida(depois) ? 0 : 3;
}

int main(int argc, char *argv[])
{
    if (argc < 2) {
        puts("Argumentos Inválidos");
        return fecha_saida() ? 0 : 1;
    }
    // Past a file size limit the write-back fails with EFBIG, reported like
    // any failed write, instead of the run dying of SIGXFSZ; and a message
    // that nobody reads (a closed pipe) is a failed write, never a death
    // after the change it reports was made.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Without the lock a concurrent run could read the record before this
    // one writes it back, and one of the two changes would be lost.
    remover = cria_semaforo(chave_do_semaforo(4567, "FARMACIA_CHAVE_ALTERNA"), 1);
    if (remover == -1) {
        fecha_saida();
        return 1;
    }
    inicia_se_abandonado(remover, 1);
    char nome[24];
    const std::string_view pedido = copia_nome(nome, sizeof nome, argv[1]);
    if (P(remover) == -1) {
        fecha_saida();
        return 1;
    }
    const feito f = alterna(pedido);
    V(remover);
    const int estado = diz(f);
    morre_se_adiado();
    return estado;
}
