/*
 * Shared output helpers: moving a descriptor off the standard ones, writing a buffer in full,
 * one-line diagnostics on standard error, checked closing of standard output, and copying a name
 * argument.
 */
#include "common/ficheiro.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int fora_das_normais(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor of 3 or more. errno is saved because close
    // may change it, and the original is closed whether the copy worked or not.
    const int outro = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int erro = errno;
    close(fd);
    errno = erro;
    return outro;
}

bool escreve_tudo(int fd, const char *bytes, size_t n, int64_t onde, int64_t &escritos)
{
    for (size_t feitos = 0; feitos < n;) {
        const ssize_t r = onde == -1 ? write(fd, bytes + feitos, n - feitos)
                                     : pwrite(fd, bytes + feitos, n - feitos, onde + static_cast<int64_t>(feitos));
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0) {
            // A write that returns 0 is made an EIO failure, so the loop cannot spin forever.
            if (r == 0)
                errno = EIO;
            return false;
        }
        feitos += static_cast<size_t>(r);
        escritos += r;
    }
    return true;
}

// One line, written with one write, so that it is not interleaved with
// another process's lines on a shared standard error.
static void escreve_relato(const char *objeto, const char *formato, va_list argumentos)
{
    char linha[1024];  // a longer line is cut, still ending in its newline
    // One byte is held back so the newline fits: at most 1022 characters plus the newline, 1023
    // bytes in all.
    std::snprintf(linha, sizeof linha - 1, "%s: ", objeto);
    size_t n = std::strlen(linha);
    std::vsnprintf(linha + n, sizeof linha - 1 - n, formato, argumentos);
    n = std::strlen(linha);
    linha[n] = '\n';
    std::fwrite(linha, 1, n + 1, stderr);
}

void reporta_texto(const char *objeto, const char *formato, ...)
{
    va_list argumentos;
    va_start(argumentos, formato);
    escreve_relato(objeto, formato, argumentos);
    va_end(argumentos);
}

void reporta(const char *objeto, int erro, const char *depois)
{
    reporta_texto(objeto, "%s%s", std::strerror(erro), depois);
}

bool fecha_saida(const char *depois)
{
    // ferror catches a buffered write that already failed; fclose flushes what is left.
    if (std::ferror(stdout) || std::fclose(stdout) != 0) {
        reporta("stdout", errno, depois);
        return false;
    }
    return true;
}

std::string_view copia_nome(char *buffer, size_t tamanho, const char *argumento)
{
    const size_t n = strnlen(argumento, tamanho);
    std::memcpy(buffer, argumento, n);
    // When the argument has tamanho bytes or more, n equals tamanho and no terminator is written.
    if (n < tamanho)
        buffer[n] = '\0';
    return {buffer, n};
}
