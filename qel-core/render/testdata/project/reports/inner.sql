select {{ greet(run.report) }} as g;
