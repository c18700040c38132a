/* The floor: per input only what no converter can avoid. It opens the input, takes its size,
 * reads it whole, closes it, creates the output and writes as many bytes as the "Contents"
 * stream has (known from the MANIFEST, the input's first bytes stand in for them), and closes.
 * Usage: floor DIRECTORY (reads DIRECTORY/MANIFEST first). */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: floor DIRECTORY\n");
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/MANIFEST", argv[1]);
    FILE* manifest = fopen(path, "r");
    if (!manifest) return 1;
    char name[256];
    unsigned long long size, hash;
    char* buffer = NULL;
    size_t capacity = 0;
    while (fscanf(manifest, "%255s %llu %llu", name, &size, &hash) == 3) {
        snprintf(path, sizeof path, "%s/%s", argv[1], name);
        int in = open(path, O_RDONLY);
        struct stat info;
        if (in < 0 || fstat(in, &info) != 0) return 1;
        if ((size_t)info.st_size > capacity) {
            capacity = (size_t)info.st_size;
            buffer = realloc(buffer, capacity);
        }
        if (read(in, buffer, (size_t)info.st_size) != info.st_size) return 1;
        close(in);
        strcpy(strrchr(path, '.'), ".out");
        int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) return 1;
        size_t left = size;
        while (left > 0) {
            size_t chunk = left < (size_t)info.st_size ? left : (size_t)info.st_size;
            if (write(out, buffer, chunk) != (ssize_t)chunk) return 1;
            left -= chunk;
        }
        close(out);
    }
    free(buffer);
    return 0;
}
