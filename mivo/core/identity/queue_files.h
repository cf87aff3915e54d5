// The files of the event queue that a root reset removes: the database P, its
// "-wal", "-shm" and "-journal" companions, and the copies set aside as damaged,
// "P.corrupt-<digits>" with an optional "-wal", "-shm" or "-journal".
#pragma once

#include <string_view>

namespace mivo {

bool is_queue_file_name(std::string_view name, std::string_view database);

}  // namespace mivo
