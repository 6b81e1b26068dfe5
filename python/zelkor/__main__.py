from zelkor.cli.main import main

raise SystemExit(main())
