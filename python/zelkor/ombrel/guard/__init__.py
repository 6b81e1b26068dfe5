"""The run's processes, and how none outlives the run.

``zelkor run job`` forks first thing. The parent becomes the run's guard
(`zelkor.ombrel.guard.process`): it runs no code of the user's and no thread, keeps the
pid its caller knows, adopts whatever the run leaves behind (a child subreaper), passes
stop signals and the job's exit status on, and, once the job has ended, ends what is
left of the run and removes the run's control group (`cgroup`) and the temporary
directory of the run's sockets. The child runs the job; `link` is its end of the
channel to the guard. `tree` finds and ends processes, and names the task that
started one.
"""
