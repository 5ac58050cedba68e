// What a file's status tells of its content: a file with the same stamp
// holds the same bytes, provided its last change came well before the stamp
// was taken (a change within the same tick of the file system's clock leaves
// the times as they were).
#pragma once

#include <sys/stat.h>
#include <time.h>

struct at_file_stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;   // -1: no stamp
    mode_t mode = 0;
    uid_t uid = 0;
    timespec mtime{}, ctime{};
    timespec read_at{};   // when the content was read, just after this status

    static bool same_time(const timespec& a, const timespec& b)
    {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
    static at_file_stamp of(const struct stat& st)
    {
        at_file_stamp f;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.size = st.st_size;
        f.mode = st.st_mode;
        f.uid = st.st_uid;
        f.mtime = st.st_mtim;
        f.ctime = st.st_ctim;
        return f;
    }
    // The status of path now, taken as read at this moment; no stamp when
    // there is no such file.
    static at_file_stamp now_of(const char* path)
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        struct stat st;
        if (stat(path, &st) != 0)
            return at_file_stamp();
        at_file_stamp f = of(st);
        f.read_at = now;
        return f;
    }
    template <class Stat>   // struct stat or stat64
    bool matches(const Stat& st) const
    {
        return size >= 0 && st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mode == mode &&
               st.st_uid == uid && same_time(st.st_mtim, mtime) && same_time(st.st_ctim, ctime);
    }
    bool settled() const
    {
        constexpr time_t kClockTick = 2;   // coarser than any file system's times
        return size >= 0 && ctime.tv_sec + kClockTick < read_at.tv_sec;
    }
};
