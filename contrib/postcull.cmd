@echo off
rem POSTCULL on Windows, run by the Task Scheduler once a night (see the
rem README, "On Windows"): deletes the mail of C:\SLBBS that is 30 days old
rem and was read at least once, and appends the run's log line to a file.
rem
rem The BBS's drive C: is the Windows drive C: unless POSTCULL_DRIVE_C names
rem the folder that stands for it, as DOSBox-X mounts one:
rem   set POSTCULL_DRIVE_C=D:\DOSBOX\DRIVE_C
"%~dp0..\..\..\..\bin\postcull.exe" --quiet --log "C:\SLBBS\POSTCULL.LOG" C:\SLBBS 30 1
exit /b %ERRORLEVEL%
