# Start-up, close guard, tray handlers and second start (filled in by the shell work).
