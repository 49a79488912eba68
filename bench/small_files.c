// Small-file churn for kavflt_bench.sh: creates COUNT new files of SIZE bytes in DIR (open with
// O_CREAT|O_EXCL, one write, close) and prints the elapsed wall-clock seconds. It runs as one
// process so that the figure is the file system's cost per file, not the cost of starting a
// program per file as a shell loop of dd or cp would measure.
//
// Usage: small_files DIR COUNT SIZE
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double Seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// Writes all of `size` bytes; a short write is not an error for write(2), so loop.
static int WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += written;
        size -= (size_t)written;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s DIR COUNT SIZE\n", argv[0]);
        return 2;
    }
    const char* dir = argv[1];
    const long count = strtol(argv[2], NULL, 10);
    const long size = strtol(argv[3], NULL, 10);
    if (count <= 0 || size < 0 || size > (1L << 24)) {
        fprintf(stderr, "%s: COUNT must be positive and SIZE at most 16 MiB\n", argv[0]);
        return 2;
    }

    // Not all zeros, so that no layer below can store the files more cheaply than real data.
    char* content = malloc((size_t)size + 1);
    if (content == NULL) return 1;
    for (long i = 0; i < size; ++i) content[i] = (char)('a' + i % 26);

    char path[4096];
    const double start = Seconds();
    for (long i = 0; i < count; ++i) {
        snprintf(path, sizeof path, "%s/f%06ld.dat", dir, i);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            fprintf(stderr, "%s: open %s: %s\n", argv[0], path, strerror(errno));
            return 1;
        }
        if (WriteAll(fd, content, (size_t)size) != 0) {
            fprintf(stderr, "%s: write %s: %s\n", argv[0], path, strerror(errno));
            return 1;
        }
        // A file system may report a failed write-back only at close, so close is checked too.
        if (close(fd) != 0) {
            fprintf(stderr, "%s: close %s: %s\n", argv[0], path, strerror(errno));
            return 1;
        }
    }
    printf("%.6f\n", Seconds() - start);
    free(content);
    return 0;
}
