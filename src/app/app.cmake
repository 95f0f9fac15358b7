# Application context and the embedded page (filled in by the shell work).
