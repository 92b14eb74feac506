// The user manual in English.
import { APP_VERSION } from '@/services/version'
import type { Manual } from './types'

const M = '/en/bravon/manual/'

export const en: Manual = {
  labels: {
    title: 'User manual',
    intro:
      'How to install quorvi Bravon, set up the gym and use it every day: members and subscriptions, the schedule, check-in, reports, athletes and their training. The manual is part of the program and works without an internet connection.',
    pdf: 'Download the manual as PDF',
    quickTitle: 'Most asked',
    quick: [
      { chapter: 'installazione', section: 'windows', label: 'Windows: no installer in this version' },
      { chapter: 'installazione', section: 'appimage', label: 'Starting the program on Linux (.deb package)' },
      { chapter: 'iscritti', section: 'vendere', label: 'Selling or renewing a subscription' },
      { chapter: 'ingressi', section: 'tablet', label: 'Connecting the entrance tablet' },
      { chapter: 'backup', section: 'nuovo-computer', label: 'Moving to a new computer' },
      { chapter: 'problemi', label: "An error message I don't understand" },
    ],
    onThisPage: 'On this page',
    previous: 'Previous chapter',
    next: 'Next chapter',
    backToIndex: 'Back to the contents',
    help: "Didn't find the answer?",
    helpBody:
      'Write to [supporto@quorvi.invalid](mailto:supporto@quorvi.invalid) and include the program version shown at the top of the window, your operating system and the exact message you see. A screenshot helps.',
    chapters: 'Chapters',
    updated: 'This manual covers quorvi Bravon version 1.0.',
  },
  chapters: [
    {
      id: 'installazione',
      slug: 'installation',
      title: 'Installation',
      description:
        'Requirements, download, installing on Windows and Linux, where your data lives and how to uninstall.',
      intro:
        'This chapter says what quorvi Bravon needs, how it is installed today and where it keeps your data.',
      sections: [
        {
          id: 'requisiti',
          title: 'Requirements',
          blocks: [
            {
              list: [
                '64-bit Debian 12 (the package is made and tested there) with a graphical session.',
                'A screen of at least 1024 × 640: the window cannot be made smaller.',
                'An internet connection only for the update check, maps and receiving data from the phone; everything else works offline.',
                'A few hundred megabytes of disk space for the program, plus the space your data takes.',
              ],
            },
          ],
        },
        {
          id: 'scaricare',
          title: 'Download',
          blocks: [
            {
              p: `On Linux the program comes as a Debian package, \`quorvi-bravon_${APP_VERSION}_amd64.deb\` (the number is the version). A Windows installer and an AppImage are not made at this version.`,
            },
            {
              tip: `If you were given the package’s SHA-256 fingerprint with it, check it before installing: \`sha256sum quorvi-bravon_${APP_VERSION}_amd64.deb\` must print the same sequence.`,
            },
            { p: 'Starting from the source code, `make package` builds the package into the `build` folder.' },
          ],
        },
        {
          id: 'windows',
          title: 'Installing on Windows',
          blocks: [{ warn: 'This version runs on Linux only: no Windows installer is made.' }],
        },
        {
          id: 'appimage',
          title: 'Starting the program on Linux',
          blocks: [
            {
              p: 'No AppImage is made at this version: on Debian 12 install the .deb package as described in [The .deb package](#deb). Once installed, **quorvi Bravon** is in the applications menu; from a terminal it starts with `qv-bravon`.',
            },
            { tip: 'In the folder of the source code, `make run` builds the program and starts it without installing it.' },
          ],
        },
        {
          id: 'deb',
          title: 'The .deb package',
          blocks: [
            {
              steps: [
                'Open a terminal in the folder where you downloaded the package.',
                `Run \`sudo apt install ./quorvi-bravon_${APP_VERSION}_amd64.deb\` (the \`./\` in front of the name matters): apt asks for the administrator password and also installs the system libraries that are missing.`,
                'Start **quorvi Bravon** from the applications menu.',
              ],
            },
            {
              p: 'The program goes into `/usr/bin`, where only the administrator can write: that is why it does not update itself. When a new version is out the update band says so; download the new package and install it with the same command.',
            },
          ],
        },
        {
          id: 'dati',
          title: 'Where your data lives',
          blocks: [
            {
              p: 'The gym’s and the athletes’ data is in one file, `bravon.db`, in the data folder `~/.local/share/quorvi-bravon` (or `$XDG_DATA_HOME/quorvi-bravon` when that variable is set). The program keeps a few other files in the same folder: here is what each one is for and whether it stays when the program is closed.',
            },
            {
              table: {
                head: ['File', 'What it is for', 'When it is there'],
                rows: [
                  ['`bravon.db`', 'All the gym’s and the athletes’ data.', 'Always.'],
                  [
                    '`bravon.db-wal` and `bravon.db-shm`',
                    'The latest changes not yet written into `bravon.db`, and their index, kept by SQLite while the database is open.',
                    'While the program is open: when it closes, the changes go into `bravon.db` and both files disappear. After a sudden stop they stay and hold data: the next start uses them. Do not delete them.',
                  ],
                  [
                    '`bravon.db-aperto`',
                    'Marks the database as open: if a start still finds it, the program was not closed properly (or it stopped because another program had changed the database’s files), and the file is checked before it is used.',
                    'While the program is open; it goes when the program closes. After a sudden stop it stays, and the next start checks the file and makes it again.',
                  ],
                  [
                    '`bravon.db.bak-3`, `bravon.db.bak-crm-3` …',
                    'The copy of the whole file made before an update changed the layout of the athletes’ data (`bak-`) or of the gym’s (`bak-crm-`); the number is the layout version before it (a file of version 1.0.4 or earlier leaves `bravon.db.bak-crm-6`).',
                    'They stay until you delete them: you can once you have checked that everything works.',
                  ],
                  [
                    '`bravon.db.bak-crm-3.part` …',
                    'One of these copies while it is being made.',
                    'Only during the copy. If a start is interrupted it stays, and the next start makes the copy again from the beginning.',
                  ],
                  [
                    '`istanza.lock`',
                    'Marks which program is using the folder: if you start the program a second time, the window already open comes to the front instead of the data being opened twice.',
                    'It stays when the program is closed too: it is empty, leave it where it is.',
                  ],
                  [
                    '`istanza.sock`',
                    'The channel through which a second start asks the open window to come to the front.',
                    'While the program is open. After a sudden stop it stays, and the next start makes it again.',
                  ],
                  [
                    '`temporanei` folder',
                    'Backup files the program is writing, or reading for a restore, and the data of a restore already prepared.',
                    'The program empties it at every start and removes the files once the backup or the restore is over.',
                  ],
                  [
                    '`ingressi-ca.pem` and `ingressi-ca-key.pem`',
                    'The program’s certificate authority (the certificate you install on the tablet) and its key.',
                    'Made the first time the program serves tablets or workstations; they stay.',
                  ],
                  [
                    '`ingressi-cert.pem` and `ingressi-key.pem`',
                    'The certificate the server answers tablets and workstations with, and its key.',
                    'They stay; the program makes them again when they are about to expire or the computer’s address changes.',
                  ],
                  [
                    '`ingressi-ca.pem.bak` and `ingressi-ca-key.pem.bak`',
                    'The previous authority, kept when you make a new one.',
                    'They stay.',
                  ],
                  [
                    '`postazione.json`',
                    'Only on a connected workstation: the link to the main computer (addresses, certificate and credentials).',
                    'As long as the workstation is connected; it goes when you disconnect it.',
                  ],
                  [
                    '`postazione-incerte.json`',
                    'Only on a connected workstation: the changes sent to the main computer that are not yet known to have arrived, so that none is made twice.',
                    'Until the main computer has answered; it stays when the program is closed too.',
                  ],
                  [
                    'files ending in `.tmp`',
                    'A certificate or the workstation’s file while it is being written, before it takes its name.',
                    'Only for a moment.',
                  ],
                ],
              },
            },
            {
              p: 'The window’s web view keeps a few preferences apart (the language, a copy of the theme for the start, the last folder you imported from) in `~/.local/share/qv-bravon`, and a cache in `~/.cache/qv-bravon`.',
            },
            { tip: 'A full backup is the safe way to keep your data: see [Backup and new computer](/en/bravon/manual/backup-and-new-computer). Do not copy `bravon.db` alone while the program is open: the latest changes are still in `bravon.db-wal`.' },
          ],
        },
        {
          id: 'disinstallare',
          title: 'Uninstalling',
          blocks: [
            {
              p: '`sudo apt remove quorvi-bravon` removes the program, its menu entry and its icon. The package has no configuration files of its own, so the removal takes it away completely: an `apt purge quorvi-bravon` afterwards no longer finds it (it answers “Unable to locate package”) and is not needed.',
            },
            {
              p: 'Your data is not part of the package and stays where it is: the data folder `~/.local/share/quorvi-bravon` and the web view’s two folders, `~/.local/share/qv-bravon` and `~/.cache/qv-bravon`.',
            },
            {
              warn: 'Delete these three folders only if you want to erase your data for good, and only after taking a full backup.',
            },
          ],
        },
      ],
    },
    {
      id: 'primi-passi',
      slug: 'getting-started',
      title: 'Getting started',
      description: 'The first launch, how the window is laid out and in what order to set up the gym.',
      intro: 'What you see at the first launch and how to get the gym ready to work.',
      sections: [
        {
          id: 'primo-import',
          title: 'The first launch',
          blocks: [
            {
              p: 'While there is no athlete yet, the program opens on the **Import** page: there you can load a `.qvbackup` file from the quorvi phone app or a full backup of another installation. You can also skip it and go straight to the gym pages from the side menu.',
            },
          ],
        },
        {
          id: 'finestra',
          title: 'The window',
          blocks: [
            {
              img: {
                src: '/screenshots/bravon-overview.png',
                alt: 'The window with the side menu and the gym overview',
                caption: 'The side menu on the left, the page on the right.',
              },
            },
            {
              table: {
                head: ['Menu group', 'What it holds'],
                rows: [
                  ['General', 'Athletes, Think Center, Import'],
                  ['Gym', 'Overview, Schedule, Check-in, Courses, Members, Plans, Reports, Rooms and instructors'],
                  ['Athletes', 'One entry per athlete, with the athlete’s pages'],
                  ['Info', 'Disclaimer, Privacy, The math'],
                ],
              },
            },
            { p: 'At the bottom of the menu are the Manual and the Settings. The version is shown at the top of the window, with the language menu beside it.' },
          ],
        },
        {
          id: 'impostazioni',
          title: 'Settings to check at once',
          blocks: [
            {
              list: [
                '**Appearance** in Settings: dark, light or matching the system.',
                '**Regional formats** in Settings: currency symbol, separators, date and time format, first day of the week.',
                '**Language**: the menu at the top of the window.',
              ],
            },
          ],
        },
        {
          id: 'ordine',
          title: 'Setting up the gym, in order',
          blocks: [
            {
              steps: [
                `The subscription plans: [Plans](${M}members-and-subscriptions#piani).`,
                `Rooms and instructors: [Rooms](${M}schedule-and-classes#sale-istruttori).`,
                `Courses and their weekly times: [Courses](${M}schedule-and-classes#corsi).`,
                `Members, typed in or imported: [Members](${M}members-and-subscriptions#nuovo-iscritto).`,
                `Check-in at the front desk: [Check-in](${M}check-in-and-tablet#reception).`,
                `A first full backup: [Settings](${M}backup-and-new-computer#fare).`,
              ],
            },
          ],
        },
      ],
    },
    {
      id: 'iscritti',
      slug: 'members-and-subscriptions',
      title: 'Members and subscriptions',
      description:
        'Member records, medical certificates, subscription plans, selling, renewing, suspending and cancelling.',
      intro: 'Members are the people who come to the gym; a subscription is a plan sold to a member for a period.',
      sections: [
        {
          id: 'concetti',
          title: 'Three key ideas',
          blocks: [
            {
              list: [
                '**Dates are inclusive**: a subscription from 1 to 31 March is valid on both days.',
                '**Archiving is not deleting**: an archived member disappears from the lists but keeps the history; only their bookings for coming classes are cancelled.',
                '**The status follows from the dates**: active, expiring or expired is worked out from the start and end dates.',
              ],
            },
          ],
        },
        { id: 'piani', title: 'Subscription plans', blocks: [{ p: 'Open **Plans** in the Gym menu and choose **New plan**: a name, the price and the type, either **Time-based** with a duration in days or months, or **Entry pass** with a number of entries and how long it stays valid.' }, { p: "A plan **Not on sale** is no longer offered, while the subscriptions already sold keep it. The **Default enrollment fee**, offered at a member's first sale, is the last row of the **Plans** page, with its own **Save**." }] },
        { id: 'nuovo-iscritto', title: 'Adding a member', blocks: [{ p: 'In **Members** choose **New member**, fill in the personal details (name, date of birth, tax code, contacts, address, notes) and **Save**.' }] },
        { id: 'importare', title: 'Importing members', blocks: [{ steps: ['In **Members** choose **Import** and pick an Excel, LibreOffice or Google Sheets file (xlsx, xls, ods) or a CSV file.', 'Check the sheet, whether the first row holds the column titles and the order of the dates.', "For each column choose the Bravon field it goes into, or “Don't import”; first and last name are required.", 'Look at the preview and confirm.'] }, { tip: 'Duplicates and rows with errors are not imported, and existing members are not changed.' }] },
        {
          id: 'elenco',
          title: 'The member list',
          blocks: [
            { img: { src: '/screenshots/bravon-members.png', alt: 'The member list with subscription status, expiry, certificate and phone' } },
            { p: 'The list shows each member with the subscription status, the expiry, the medical certificate and the phone number.' },
          ],
        },
        {
          id: 'scheda',
          title: 'The member record',
          blocks: [
            { img: { src: '/screenshots/bravon-member.png', alt: 'A member record with subscription, expiry, certificate and history' } },
            { p: 'Click a member to open the record: personal data, subscriptions, certificate and history.' },
          ],
        },
        { id: 'certificato', title: 'Medical certificates', blocks: [{ p: 'In the member record choose **Record certificate**: the kind (non-competitive or competitive) and the expiry date. A new certificate takes over from the previous one.' }, { p: 'The overview lists expiring and missing certificates, and booking a member whose certificate is expired or missing shows a warning.' }] },
        { id: 'vendere', title: 'Selling a subscription', blocks: [{ steps: ['Open the member record and choose **Sell subscription**.', "Choose the plan and the start date: the price is the plan's. A member's first sale also has the **Enrollment fee**, filled in from the plans' default fee, which can be changed; later sales have none.", "Confirm: the new expiry, shown before you confirm, follows from the plan's duration."] }] },
        { id: 'rinnovare', title: 'Renewing', blocks: [{ p: '**Renew** sells the next subscription, starting from the current expiry or from today. A suspended subscription must be resumed before it is renewed.' }] },
        { id: 'sospendere', title: 'Suspending and resuming', blocks: [{ p: '**Suspend** asks for the **First day of suspension** and a **Reason**: the suspension stays open until you end it. **Resume** asks for the **Last day of suspension** and ends it; the expiry moves forward by the days suspended. A subscription already followed by another cannot be suspended.' }, { tip: 'Two suspensions of the same subscription cannot overlap.' }] },
        { id: 'disdire', title: 'Cancelling', blocks: [{ p: '**Cancel** ends a subscription from a date, with an optional refund of at most what was paid (price and enrollment fee); it stays in the history as Cancelled.' }] },
        { id: 'carnet', title: 'Entry passes', blocks: [{ p: 'A subscription of an **Entry pass** plan shows the entries left (for example 3 of 10); with none left its status is **Used up**.' }] },
        { id: 'archiviare', title: 'Archiving or deleting a member', blocks: [{ p: "**Archive** hides a member from the lists and keeps their history: details, certificates, subscriptions, check-ins and past classes. Their bookings for classes not yet past, waiting-list places included, are cancelled for good instead: the place goes to the first on the waiting list, and a notice says how many there were and who moved up from the waiting list, or that nobody did (when it was a waiting-list place, or the class stays full). **Show archived** in the list brings archived members back into view, and **Restore** makes one current again, without the cancelled bookings: if they come back, book them again." }, { warn: "Deleting removes the member at once with certificates, subscriptions, suspensions, bookings, appointments and recorded check-ins. The figures of past months in **Reports** change with them: check-ins, sales, active members. For someone who no longer comes but has a history at the gym choose **Archive**, which keeps their history. Older copies stay in backups and exported files until you delete them." }] },
      ],
    },
    {
      id: 'agenda',
      slug: 'schedule-and-classes',
      title: 'Schedule and classes',
      description:
        'Rooms and instructors, courses with weekly times, the schedule, repeating events, bookings, waiting lists and conflicts.',
      intro: 'The schedule shows the classes of the week, made from the courses and their weekly times.',
      sections: [
        { id: 'sale-istruttori', title: 'Rooms and instructors', blocks: [{ p: 'Open **Rooms and instructors** in the Gym menu: a room has a name, a capacity (or none) and a colour; an instructor a name, a phone number and a colour. Both can be archived.' }] },
        { id: 'corsi', title: 'Courses', blocks: [{ p: 'In **Courses** choose **New course**: name, description, colour, places, duration in minutes, and optionally a room and an instructor. **Archive** takes a course out of use; **Show archived** lists it again.' }] },
        { id: 'orario', title: 'Weekly times', blocks: [{ p: 'In a course, **Add a time slot** puts the course in the schedule at a time of the week; the schedule shows a class at every slot.' }] },
        { id: 'agenda-viste', title: 'Using the schedule', blocks: [{ img: { src: '/screenshots/bravon-schedule.png', alt: 'The weekly schedule with classes coloured by course' } }, { p: 'Open **Schedule** in the Gym menu. **Day**, **Week** and **Month** change the view, **Today**, **Previous** and **Next** move through the dates, and the filters show one room or one instructor. A class has the colour its course had when you added its time slot: changing the course’s colour later does not change the classes already on the schedule (change it by editing the class, for **All occurrences**). Click a class to open it with its bookings.' }] },
        { id: 'eventi', title: 'Events, appointments and reminders', blocks: [{ p: 'Besides classes, the schedule holds events, appointments with a member (personal trainer, consultation, free trial), gym events and reminders. To add one, in the **Day** or **Week** view click a free hour, or the **All day** row for an event without a time: the **New event** dialog opens with that day and hour, and there you choose the **Type**. In the **Month** view a click on a day opens it in the **Day** view. An event can repeat every day, week, month or year, and end never, on a date or after a number of times; click it in the schedule to change it.' }, { p: 'Changing a repeating event asks whether it applies to **This occurrence only**, **This and following** or **All occurrences**. Subscription and certificate expiries also show in the schedule.' }] },
        { id: 'prenotare', title: 'Bookings and waiting list', blocks: [{ p: 'Open a class, type the name in **Search member** and choose the member from the list: they are booked. When the class is full the member goes on the waiting list; whoever moves up from it is listed on the overview, to be told.' }, { p: 'A member without an active subscription on that date, or with the medical certificate expired or missing, gets a warning: **Book anyway** goes ahead. From the day of the class, **No-show** marks whoever did not come and **Present** takes the mark away.' }] },
        { id: 'copia', title: 'Copying members from another class', blocks: [{ p: 'In a class, **Copy members from…** books the members of another class of the same course, from the last 8 weeks or the next 2. The result says how many were booked and how many are waiting.' }, { p: 'Members with a warning (no active subscription, certificate missing) are skipped and listed: **Book these too** books them anyway. Archived members are not copied.' }] },
        { id: 'conflitti', title: 'Conflicts', blocks: [{ p: 'When a class would use a room already in use or an instructor already busy, or offer more places than the room holds, the program says so; **Save anyway** keeps the change.' }] },
        { id: 'storico', title: 'Past classes', blocks: [{ p: 'Past classes keep their bookings and attendance, so a course or a repeating class with past bookings cannot be changed backwards: edit or delete it from today onwards. Before a change cancels future bookings, the program says how many will be cancelled.' }] },
      ],
    },
    {
      id: 'ingressi',
      slug: 'check-in-and-tablet',
      title: 'Check-in and tablet',
      description:
        'Recording who comes in at the front desk, QR and PIN cards, connecting an entrance tablet and marking class attendance automatically.',
      intro: 'Check-in records who enters, at the front desk or by the members themselves at a tablet.',
      sections: [
        { id: 'reception', title: 'At the front desk', blocks: [{ p: "Open **Check-in** in the Gym menu, type the member's name, PIN or QR code and press Enter. The page shows who is inside now and today's passes; **Check out** records the exit and **Undo** removes a pass recorded by mistake." }, { p: 'When the text finds nobody it stays in the field, selected: the QR reader’s next scan replaces it. Esc empties the field.' }, { p: 'A member whose subscription is not valid, or whose certificate is expired or missing, gets a warning.' }] },
        { id: 'qr-pin', title: 'QR and PIN card', blocks: [{ p: 'Each member can have a card with a QR code and a PIN to check in at the tablet.' }] },
        { id: 'impostazioni-ingressi', title: 'Check-in settings', blocks: [
          { p: 'The check-in settings are a panel of **Settings**. **Tablet at the entrance** turns on the small server the tablets talk to: a tablet at the gym records check-ins with QR and PIN over the local network, while the program is open.' },
          { tip: 'It is best to give this computer a fixed IP address in your router: if the address changes, the tablets can no longer find it.' },
        ] },
        {
          id: 'tablet',
          title: 'Connecting the entrance tablet',
          blocks: [
            {
              steps: [
                'Connect the tablet to the same local network as this computer.',
                'In **Settings**, turn on **Tablet at the entrance** and choose **Connect a device**.',
                'Scan the QR code with the tablet’s camera, or open the address shown in its browser.',
                'If the tablet does not have the Bravon certificate yet, accept the browser’s warning; then give the device a name.',
              ],
            },
            { p: 'If the tablet cannot connect, try one of the other addresses shown and check that this computer’s firewall lets connections in on the server port.' },
          ],
        },
        { id: 'certificato-tablet', title: 'The certificate on the tablet', blocks: [
          { p: 'Install the **Bravon certificate** once on each tablet: the browser then trusts the check-in server without warnings. Download it from the panel, or open its address from the tablet; the panel has a guide for Android and iPad.' },
          { list: ['Android: Settings › Security › Encryption & credentials › Install a certificate › CA certificate.', 'iPad: open the certificate address in Safari, allow the profile, install it, then turn on full trust for it in Settings › General › About › Certificate Trust Settings.'] },
          { p: "The server certificate renews itself, under the same Bravon certificate: when its end draws near, or when it is not valid on this computer's date (made while the clock was ahead, say), the program makes a new one within half a minute, without stopping the server (pairing codes already open stay valid). Tablets with the Bravon certificate installed and paired workstations go on working without pairing again; a tablet that had only accepted the browser's warning shows it again. The Bravon certificate is valid from before the date of this version of the program, whatever date the clock read when it was created: if this computer reads an earlier date, its date and time are wrong, the panel says so and the server makes no certificate until you correct them." },
          { p: "A Bravon certificate created by an earlier version while the clock was ahead is valid only from that date: until that day tablets and workstations cannot connect. The panel says so with both dates and offers **Create a new Bravon certificate**: then install it again on the tablets and pair the workstations again." },
        ] },
        { id: 'tablet-uso', title: 'Using the tablet', blocks: [{ p: 'At the tablet members check in with the QR code of their card or with their PIN; the program must be open on this computer.' }] },
        { id: 'dispositivi', title: 'Paired devices', blocks: [{ p: 'The panel lists the **Connected devices**, where you can disconnect one. A device restored from a backup must be connected again before it records check-ins.' }] },
        { id: 'presenze', title: 'Class attendance', blocks: [{ p: 'With **Class attendance from check-ins** turned on, whoever checks in during a class window is marked present, with no manual entry.' }] },
      ],
    },
    {
      id: 'report',
      slug: 'overview-and-reports',
      title: 'Overview and reports',
      description:
        "Today's schedule and deadlines to follow up, month-by-month trends, members at risk of leaving and CSV export.",
      intro: 'The overview is the page for the day; the reports look at the months.',
      sections: [
        { id: 'riepilogo', title: 'The daily overview', blocks: [{ p: "**Overview** in the Gym menu shows the active members, today's schedule and what to follow up: subscriptions and certificates expiring or expired, grouped into already expired, today, this week and within 30 days." }] },
        { id: 'andamento', title: 'The monthly trend', blocks: [{ img: { src: '/screenshots/bravon-trend.png', alt: 'The month-by-month trend report with its charts' } }, { p: '**Reports** in the Gym menu opens on **Trend**: for the chosen period, month by month, the active members, new and lost members, the renewal rate, what was sold, the classes booked with attendance and no-shows, workouts and check-ins. The current month is marked provisional. Deleting a member also takes their check-ins and subscriptions out of these figures, past months included; archiving does not.' }, { p: '**Export CSV** saves the table as a CSV file for a spreadsheet.' }] },
        { id: 'a-rischio', title: 'Members at risk', blocks: [{ img: { src: '/screenshots/bravon-risk.png', alt: 'The members at risk with their warning signs' } }, { p: '**At risk** lists the members who may be about to leave, each with the signs found:' }, { list: ['**Fewer classes**, **Fewer workouts**, **Fewer check-ins**: the recent figure against the previous one.', '**Inactive**: no sign of activity for a number of days.', '**Expiring**: the subscription expires within a few days.'] }] },
      ],
    },
    {
      id: 'atleti',
      slug: 'athletes-and-phone-data',
      title: 'Athletes and phone data',
      description:
        'How an athlete is created, importing data from the quorvi app by file, QR code or session code, and linking the athlete to a member.',
      intro: 'Athletes are the people whose training you follow with data from the quorvi phone app.',
      sections: [
        { id: 'come-nasce', title: 'How an athlete is created', blocks: [{ p: 'An athlete is created by importing a first backup (`.qvbackup`) from the phone app on the **Import** page.' }] },
        { id: 'aggiornare', title: 'Updating an athlete', blocks: [{ p: "There are three ways to bring in new data from the athlete's phone:" }, { list: ["A new `.qvbackup` file on the **Import** page, or in the athlete's settings (merged by identity, no duplicates).", "**Show QR** in the athlete's **Settings**: a QR code that the phone app scans.", "**Receive via sync** in the athlete's **Settings**: the session code shown by the phone app."] }] },
        { id: 'qr', title: 'By QR code', blocks: [{ steps: ["Open the athlete's **Settings** and, under **Data management**, choose **Show QR**.", 'The athlete scans the QR with the quorvi app: the data transfers by itself and is imported, with nothing to type.'] }, { tip: 'The phone link opens a direct connection through a signalling server on the internet. The QR changes every minute; after five minutes without a connection choose **Regenerate**.' }] },
        { id: 'codice', title: 'By session code', blocks: [{ steps: ["Open the athlete's **Settings** and, under **Data management**, choose **Receive via sync**.", 'Type the **Session code** shown by the phone app (for example AB3K7Q) and choose **Connect**. The transfer is checked for integrity before the import.', 'If the backup is encrypted, type the passphrase set in the app and choose **Decrypt and import**.'] }] },
        { id: 'fit', title: 'Importing a .fit file', blocks: [{ p: 'In the athlete’s cardio pages you can import a `.fit` file from a watch or a bike computer.' }, { p: 'The program reads files of up to 32 MiB and 700,000 messages: a week recorded at one point a second, with its laps, kept as one session with or without GPS positions. A larger file is refused as too large, with the limit; “Invalid FIT file.” means instead that the file cannot be read.' }] },
        { id: 'collegamento', title: 'Linking an athlete to a member', blocks: [{ p: "In the athlete's pages, the **Gym member** box links the athlete to a member: **Link to existing member** searches the members not yet linked, **Create member** makes a new one, and **Remove link** undoes it. The member record then shows the linked athlete." }] },
        {
          id: 'elenco-atleti',
          title: 'Athlete list and overview',
          blocks: [
            { img: { src: '/screenshots/bravon-athlete.png', alt: 'An athlete overview with indicators, form chart, weekly load and calendar' } },
            { p: '**Athletes** in the General menu lists the athletes; each one opens on an overview.' },
          ],
        },
        { id: 'impostazioni-atleta', title: 'Athlete settings', blocks: [{ p: "The athlete's **Settings** page holds the name, the physiological profile from the backup, the thresholds (estimated from the data, editable), the muscle group of each exercise, the export of a `.qvbackup` file and the data management." }, { warn: '**Delete athlete** permanently removes the athlete with all sessions and data.' }] },
      ],
    },
    {
      id: 'allenamenti',
      slug: 'training',
      title: 'Training',
      description:
        'Cardio and strength sessions, route replay, loads, training plans to send to the athlete, live sessions, measurements and video analysis.',
      intro: 'The athlete’s pages show the training received from the phone app or entered here.',
      sections: [
        { id: 'cardio', title: 'Cardio sessions', blocks: [{ p: "**Cardio** lists the athlete's run, walk and bike sessions with the distance and pace trends; filters pick a sport and outdoor or treadmill sessions. Open a session to see its figures." }] },
        { id: 'replay', title: 'Route replay', blocks: [{ p: 'A session with a route can be replayed on the map; map tiles are loaded from the internet.' }] },
        { id: 'forza', title: 'Strength sessions', blocks: [{ p: '**Strength** lists the strength sessions and the progress of each exercise.' }] },
        { id: 'carichi', title: 'Entering loads', blocks: [{ p: 'Open a strength session: under **Loads lifted** type the weight of each exercise and choose **Save loads**.' }] },
        { id: 'piani', title: 'Training plans', blocks: [{ p: "The **Plans** tab of **Cardio** and **Strength** lists the athlete's training plans; **New plan** prepares one. Plans travel to the phone app in the athlete's backup: **Export .qvbackup** in the athlete's **Settings**, then import the file in the app." }] },
        { id: 'live', title: 'Live session', blocks: [{ steps: ["Open **Live** among the athlete's pages.", 'Enter the room code the athlete shared and choose **Observe**.', 'Follow the live figures; with the microphone you can talk to the athlete.'] }, { p: "When the session ends, the full record arrives with the next sync. The live session uses the phone link through the internet, and the route's coordinates are sent to an elevation service." }] },
        { id: 'misurazioni', title: 'Measurements', blocks: [{ p: '**Measurements** keeps body weight, circumferences, heart-rate variability (RMSSD) and heart-rate recovery over time.' }] },
        { id: 'video', title: 'Video analysis', blocks: [{ p: '**Video Analysis** has two tabs: **VBT** (bar velocity) and **Form check**. The video is analysed on this computer.' }] },
      ],
    },
    {
      id: 'analisi',
      slug: 'analytics-and-ai-reports',
      title: 'Analytics and AI reports',
      description:
        'Readiness and load, Digital Twin to simulate a plan, Think Center with the status of every athlete, and AI-written reports with Ollama.',
      intro: 'The figures in this chapter are estimates to help a coach, not medical advice.',
      sections: [
        { id: 'carico', title: 'Load figures', blocks: [{ p: "**Readiness** among the athlete's pages shows the load and form chart: **Fitness (CTL)**, **Fatigue (ATL)** and **Form (TSB)**, worked out from the training load; the page **The math** explains how." }] },
        { id: 'readiness', title: 'Readiness', blocks: [{ p: '**Readiness** shows how ready the athlete is to train, with the method used.' }] },
        { id: 'twin', title: 'Digital Twin', blocks: [{ p: "**Digital Twin** shows how the coming weeks could go, starting from the athlete's recorded data. It needs recorded sessions: without recent training it says so." }, { warn: 'Projections are estimates from load models, not certain forecasts or medical advice.' }] },
        { id: 'think-center', title: 'Think Center', blocks: [{ p: "**Think Center** shows the whole squad's status, with how many athletes need attention, are inactive or are on track, and the reports written by the language model. It is not available on a connected workstation." }] },
        {
          id: 'ollama',
          title: 'The language-model server (Ollama)',
          blocks: [
            { p: 'Reports written by a language model need an [Ollama](https://ollama.com) server. In **Settings**, under the language-model section, enable it, enter the base address (for example `http://localhost:11434`) and, if the server wants one, the API key; test the connection, choose a model and **Save**.' },
            { warn: 'A server that checks the Origin header of requests must allow `bravon://app`, the address the program’s pages come from.' },
            { tip: "With a remote server, training summaries are sent to it together with the athlete's name. It is off until you enable it." },
          ],
        },
        { id: 'report-ai', title: 'Generating a report', blocks: [{ steps: ['With the server set up, open **Think Center** and click an athlete.', 'Choose the **Report type** (Summary, Readiness, Performance, Latest session, Progression or Complete report) and the **Window (days)**, a whole number of days from 7 to 365.', 'Choose **Generate report**: the text appears as it is written and is kept under **Saved reports**; **Stop** ends it without saving it.'] }] },
      ],
    },
    {
      id: 'backup',
      slug: 'backup-and-new-computer',
      title: 'Backup and new computer',
      description:
        'Taking a full backup, protecting it with a passphrase, restoring it and moving everything to a new computer.',
      intro: 'A full backup is one file with all the data; keep it away from this computer.',
      sections: [
        {
          id: 'fare',
          title: 'Taking a full backup',
          blocks: [
            {
              steps: [
                'Open **Settings** and find the full backup section.',
                'Tick **Protect with a passphrase** if you want the file encrypted, and type the passphrase twice: if the two differ, the backup is not exported and the page says so.',
                'Choose **Export backup** and keep the file in a safe place.',
              ],
            },
            { warn: 'Without the passphrase an encrypted backup cannot be opened: nobody can recover it.' },
            { tip: 'A connected workstation has no backup section: the data are on the main computer, so take the backup there.' },
          ],
        },
        { id: 'ripristinare', title: 'Restoring', blocks: [{ p: 'Load the backup file on the **Import** page (or with **Import backup** in Settings): the type is recognised automatically; an encrypted one asks for its passphrase.' }, { p: 'While it runs, the page shows how far it is (sending the file, reading and checking it, the confirmation, replacing the data) and takes no second file. The whole file is read and checked before you are asked to confirm: if something could not be restored, the restore stops there, says why and changes nothing. You can go to other pages: at the top they say a restore is in progress and show the data as it was until the end, and the closing notice appears wherever you are. While the file is read the gym works as usual; from the moment the question appears until the restore ends (or until you cancel), changes (a new member, a check-in at the desk) are refused with “A restore is in progress: try again shortly.”; the entrance tablets keep their passages and send them afterwards. The question counts what is there at that moment and says how many changes were saved while the file was read (check-ins recorded, say): the restore replaces them. If nobody answers, the question closes by itself after 2 minutes, nothing changes and changes are accepted again. If the page that asked is no longer there (reloaded, closed or stuck), there is no 2-minute wait: within about ten seconds changes are accepted again and nothing is restored; to restore, load the file again. Settings and tables of another version of the program, which this one does not know, are not restored: the page names them at the end, and tables holding rows already in the question.' }, { warn: 'A restore replaces all the data. When the program already holds something (athletes, members, plans, courses, rooms, instructors, events, passes, devices or changed settings, even just the theme, the regional formats or the language model), it asks first and says what is there now and what the file holds; an empty program restores at once. The chosen language stays this computer’s.' }] },
        {
          id: 'nuovo-computer',
          title: 'Moving to a new computer',
          blocks: [
            {
              steps: [
                'On the old computer take a full backup.',
                `Set up the program on the new one ([Installation](${M}installation)).`,
                'Restore the backup on the new computer.',
              ],
            },
          ],
        },
        { id: 'atleta-backup', title: 'One athlete’s backup', blocks: [{ p: "In the athlete's **Settings**, **Export .qvbackup** saves that athlete alone, optionally protected with a passphrase, in the format the quorvi phone app reads. When the athlete's data are more than an import can read back, no file is written and a notice says so." }] },
      ],
    },
    {
      id: 'rete',
      slug: 'network',
      title: 'Network',
      description:
        'Several computers on the same data: the main computer always on, the connected workstations, the local network and the VPN, and what happens when a computer is off.',
      intro: 'Several computers can work on the same data: one main computer holds it and the others connect to it.',
      sections: [
        { id: 'modalita', title: 'Three modes', blocks: [{ list: ['**Single**: the computer works on its own data.', '**Main**: it holds the data and lets workstations connect.', '**Workstation**: it works on the main computer’s data.'] }] },
        { id: 'principale', title: 'The main computer', blocks: [{ p: 'The main computer must be on, with the program open, whenever a workstation is used.' }] },
        { id: 'stessa-rete', title: 'Same network or distant places', blocks: [{ p: 'On the same local network the workstations reach the main directly; from other places they need a VPN.' }] },
        { id: 'vpn', title: 'The VPN', blocks: [{ p: 'A VPN such as [Tailscale](https://tailscale.com) joins computers in different places as if they were on one network.' }] },
        { id: 'accendere', title: 'Turning workstations on', blocks: [{ p: 'In **Settings** on the main computer, turn on **Connected stations** in the Stations panel. The panel lists the addresses where this computer can be reached and the stations already connected, with their last contact and version.' }] },
        { id: 'collegare', title: 'Connecting a workstation', blocks: [{ steps: ['On the main computer choose **Connect a station**: a code appears, valid for 30 minutes and usable once. Send it to whoever is connecting the station.', 'On the workstation, in **Settings**, choose **Connect to a main Bravon**, paste the code and give the station a name.'] }, { warn: "While it stays connected, the workstation's own data is not visible. It is not deleted and comes back if you disconnect; it is best to export it first." }] },
        { id: 'casi', title: 'When the main is off or different', blocks: [{ p: 'When the main computer is off, the program is closed there or the network is down, the workstation shows that the main Bravon is not responding, with the last contact and a **Retry** button. When the two computers run different versions, it asks to update the one named. When the main no longer recognises the workstation (it disconnected it, or has a new certificate), the window offers **Pair again**: the workstation disconnects and opens the form where you paste a new code from the main. When the computer at that address answers but Bravon is not listening there (closed, or its port changed after a restore), the window says so and offers both **Retry** and **Pair again**. When the two computers\' dates disagree (this workstation\'s clock is wrong, or the main made its certificate with a wrong clock), the window says so with the date this computer reads and the dates the main\'s certificate is valid between: set the date and time of the wrong computer right and press **Retry**, no new code needed.' }, { p: 'The messages and what to do are in [Troubleshooting](/en/bravon/manual/troubleshooting#altro).' }] },
        { id: 'scollegare', title: 'Disconnecting a workstation', blocks: [{ p: 'Disconnecting takes the workstation back to its own data. Nothing is deleted, neither there nor on the main computer.' }] },
      ],
    },
    {
      id: 'problemi',
      slug: 'troubleshooting',
      title: 'Troubleshooting',
      description:
        'The most common quorvi Bravon problems and error messages, with the cause and what to do, by topic.',
      intro: 'Find the message you see in the tables below.',
      sections: [
        {
          id: 'installazione',
          title: 'Installation and start',
          blocks: [{ table: { head: ['Problem', 'Cause', 'What to do'], rows: [['The window does not open on a server', 'There is no graphical session', 'Use a computer with a desktop; to try it on a server, `xvfb-run qv-bravon`.'], ['`apt` refuses the package', 'The system is not a 64-bit Debian 12, or the file name was written without `./` in front', 'Check the system and repeat the command of [The .deb package](/en/bravon/manual/installation#deb).']] } }],
        },
        {
          id: 'aggiornamenti',
          title: 'Updates',
          blocks: [
            {
              table: {
                head: ['Message', 'Cause', 'What to do'],
                rows: [
                  ['“I can\'t check for updates. Check your connection and try again.”', 'No internet connection, or the update server did not answer.', 'Check the connection and try again later.'],
                  ['“The update did not complete: try again.”', 'The download or the installation failed.', 'Try again; the installed version keeps working.'],
                ],
              },
            },
          ],
        },
        {
          id: 'import',
          title: 'Import, backups and phone data',
          blocks: [
            {
              table: {
                head: ['Message', 'Cause', 'What to do'],
                rows: [
                  ['“Wrong passphrase.”', 'The passphrase does not match the one used for the backup.', 'Type it again, minding capitals.'],
                  ['“Invalid or corrupted file.”', 'The file is not a backup or is damaged.', 'Export the backup again.'],
                  ['“Restore failed: …”', 'The backup is whole but something in it cannot be restored (the reason follows the colon: a value, with its table, column and row, that the program cannot read, such as a date that does not exist), or the disk is short of space. Nothing changed.', 'Read the reason: if it is the space, free some in the data folder and try again; if it is a value, correct it in the program that wrote the backup and export it again.'],
                  ['“Unsupported format version.”', 'The backup was made by a newer version.', 'Update the program.'],
                  ['“Export failed”', 'The backup file could not be written.', 'Check the free disk space and try again.'],
                  ['“Backup exported, but its restore will refuse … values an earlier version stored: they are listed under Settings › Backup.”', 'The file is saved, but it holds values that an earlier version of the program accepted and this one cannot read; restoring this file would refuse them. Below the export button a list names every one of them, one per line, with its table, column and row.', 'Correct those values (for instance the named member\'s birth date) and export the backup again; close the list when you are done.'],
                  ['“Values an earlier version stored that this version cannot read (…); each one reads as missing:”', 'At the first opening of an earlier version\'s data the program rewrote in its own form what has a plain meaning (a date such as 2026-1-1) and found values a person typed that it cannot read (a date that does not exist, an interval of 0): it keeps them as they were, every screen reads them as missing, and the list on the Backup card of the Settings names them.', 'Correct them where the program shows them (for instance the member\'s page or the series in the agenda); until then a restore of a backup refuses them. Once closed, the list does not come back until it changes.'],
                  ['“No session found with this code.”', 'The session code is wrong or the session on the phone has ended.', 'Check the code on the phone and try again.'],
                  ['“Data was corrupted during transfer. Try again with a new code.”', 'The transfer from the phone was damaged.', 'Start a new session on the phone.'],
                  ['“Backup too large (over 50 MB).”', 'The phone backup is larger than a sync can carry.', 'Export it as a file and load it on the Import page.'],
                  ['“FIT file too large to import: the program reads files of at most 32 MiB and 700,000 messages (a week at one record a second, with its laps).”', 'The file is larger than the program reads of one activity.', 'Export a shorter part of the activity from the watch’s app.'],
                  ['“Activity too long to keep as one session: its samples and positions would take more than 126 MiB. Export a shorter part from the watch\'s app.”', 'The activity has more points than one session holds (more than a week at one point a second).', 'Export a shorter part of the activity from the watch’s app.'],
                  ['“Invalid FIT file.”', 'The file is damaged or is not a FIT file.', 'Export it again from the watch’s app.'],
                ],
              },
            },
          ],
        },
        {
          id: 'database',
          title: 'The database',
          blocks: [
            {
              table: {
                head: ['Message', 'Cause', 'What to do'],
                rows: [
                  [
                    '“Another program changed the database”',
                    'While Bravon was working, another program shortened, replaced or put back one of the database files (`bravon.db`, `bravon.db-wal`, `bravon.db-shm`), for instance a backup or synchronisation program restoring a copy, or the disk can no longer read part of the file. So that no data is lost, Bravon saves nothing more until it is closed, and refuses every operation; the program’s message (in the terminal it was started from) says which file and what it found.',
                    `Close Bravon and open it again (even if the front desk is using it: connected workstations and entrance tablets resume by themselves). When it opens, the program checks the file: if it is sound everything resumes, with every change it had saved. Take the program that changed it away from the data folder, or exclude the folder from its work.`,
                  ],
                  [
                    "After a sudden end Bravon opens without its data: every page shows an error, and the program’s message says “il controllo del file all'apertura (quick_check) ha trovato danni: …; ripristina l'ultimo backup” (the check of the file at the opening found damage; restore the last backup)",
                    'At the opening after a sudden end (a freeze, a power cut) or after the case above, the check of the file found the database damaged. The program does not open it, so as not to work on broken data.',
                    `Restore the last full backup: close Bravon; move \`bravon.db\`, \`bravon.db-wal\` and \`bravon.db-shm\` (those there are) together out of the data folder (see [Where your data lives](${M}installation#dati)) into another folder, and keep them; open Bravon, which starts empty, and restore the backup as in [Restoring](${M}backup-and-new-computer#ripristinare). Never move only one of the three files: they always go together.`,
                  ],
                ],
              },
            },
          ],
        },
        {
          id: 'palestra',
          title: 'Members, subscriptions and schedule',
          blocks: [
            {
              table: {
                head: ['Message', 'Cause', 'What to do'],
                rows: [
                  ['“It overlaps another suspension.”', 'The dates of the new suspension fall within another one.', 'Choose dates outside the existing suspension.'],
                  ['“A suspension is ongoing: resume the subscription before renewing it.”', 'The subscription is suspended.', 'Resume it, then renew.'],
                  ['“This tax code already belongs to another member.”', 'A member with the same tax code exists.', 'Look for that member, perhaps archived, instead of adding a new one.'],
                  ['“The dates overlap another subscription of this member.”', 'The new subscription falls within one the member already has.', 'Choose a start after the current expiry, or use Renew.'],
                  ['“This plan is no longer on sale.”', 'The plan is marked Not on sale.', 'Choose another plan or put it back on sale in Plans.'],
                  ['“Past classes have bookings: edit or delete from today onwards.”', 'The change would touch classes already held.', 'Apply the change from today onwards.'],
                  ['“The member is already booked for this class.”', 'The booking exists.', 'Nothing to do.'],
                  ['“This athlete is already linked to another member.”', 'An athlete can be linked to one member only.', 'Remove the other link first.'],
                ],
              },
            },
          ],
        },
        {
          id: 'ingressi',
          title: 'Check-in and tablet',
          blocks: [
            {
              table: {
                head: ['Message', 'Cause', 'What to do'],
                rows: [
                  ['“Turn on «Tablet at the entrance» to connect a device.”', 'The check-in server is off.', 'Turn on Tablet at the entrance in Settings.'],
                  ['“Device not paired.”', 'The tablet is not (or no longer) connected to this computer.', `Connect it again: [Connecting the entrance tablet](${M}check-in-and-tablet#tablet).`],
                ],
              },
            },
          ],
        },
        {
          id: 'analisi',
          title: 'Analytics and reports',
          blocks: [
            { p: `For AI reports, check the server settings in [Ollama](${M}analytics-and-ai-reports#ollama).` },
            {
              table: {
                head: ['Message', 'Cause', 'What to do'],
                rows: [
                  [
                    "“The model's server cannot be reached, or it closed the connection: check that it is running and that its address in the settings is right, then try again.”",
                    'The server is not running, the address in the settings is not its address, or the connection broke while the report came in.',
                    `Start the server (on another computer: switched on and reachable), check the address in [Ollama](${M}analytics-and-ai-reports#ollama) and try again.`,
                  ],
                  [
                    "“The model's server gave an answer that cannot be understood: check in the settings that the address is that of an Ollama-compatible server.”",
                    'Another program answers at the address (a web page, another service), not an Ollama-compatible server.',
                    'Correct the address in the settings: for Ollama on the same computer it is `http://localhost:11434`.',
                  ],
                  ["“The model's server stopped its answer before the end: try again.”", 'The server’s answer stopped before its end: the half text is not saved and the earlier report stays.', 'Try again; if it happens often, check the model’s server.'],
                  ['“LLM error: …”', 'The text after the colon is the server’s own error, for example a model that is not there or not enough memory.', 'Read the message; check the model chosen in the settings and the server.'],
                ],
              },
            },
          ],
        },
        {
          id: 'altro',
          title: 'Other cases',
          blocks: [
            {
              table: {
                head: ['Message', 'Cause', 'What to do'],
                rows: [
                  ['“The main PC cannot be reached: check that it is on, with Bravon open, and that the VPN is active.”', 'The main computer is off, the program is closed or the network is down.', 'Turn it on, open the program, check the VPN.'],
                  ['“Bravon has different versions here and on the main PC: update the main PC.”', 'The main PC runs an older version than this station.', 'Update the main PC.'],
                  ['“Bravon has different versions here and on the main PC: update this station.”', 'This station runs an older version than the main PC.', 'Update this station.'],
                  ['“The pairing code is not valid or has expired: ask for a new one on the main PC.”', 'The code is older than 30 minutes or was already used.', 'Generate a new code.'],
                  ['“Stations are turned off on the main PC: turn them on in Settings.”', 'Connected stations are off on the main computer.', 'Turn them on in Settings on the main computer.'],
                  ['“The main PC no longer recognises this station: disconnect it and pair it again.”', 'The main PC disconnected this station, or has a new certificate.', 'Choose **Pair again** and paste a new code generated on the main PC.'],
                  ['“The main PC\'s certificate does not match the one from the pairing: disconnect the station and pair it again.”', 'A new certificate was made on the main PC, or another computer answers at its address.', 'Choose **Pair again** and paste a new code generated on the main PC.'],
                  ['“The earlier attempt, which got no reply, may already have run on the main PC, which no longer has a record of it (restored, another main PC, this PC reinstalled, or more than 23 hours ago): check before repeating it.”', 'An operation got no reply and the main PC can no longer tell whether it ran.', 'Check on the main PC whether it is there (the member or the sale, say), then repeat it only if it is missing.'],
                  ['“An identical operation was carried out on the main PC on 12/17/2026 11:51 AM, but its reply did not reach this page before Bravon closed. Check that it is there: if it is missing, do it again and it will be carried out.”', 'The main PC carried out the operation, but Bravon on this station closed (or the computer went off) before it showed the outcome.', 'Check on the main PC whether it is there (the member or the sale, say): if it is missing, do it again and it will be carried out.'],
                  ['“The computer at 192.168.1.20:8787 answers, but Bravon is not listening there: it may be closed, or its entrance port has changed (for example after a restore). Check that Bravon is open on the main PC with stations turned on; if it is, pair this station again with a new code.”', 'The main computer is on, but no program accepts connections at that address: Bravon is closed or has stations turned off, or its entrance port changed (a restored backup naming another, or the settings).', 'Open Bravon on the main PC and check that stations are on, then **Retry**; if the port changed, choose **Pair again** and paste a new code from the main PC.'],
                  ['“This computer reads 01/01/2001 12:00 PM, but the main PC\'s certificate is valid from 12/16/2026 1:00 AM to 02/24/2029 1:00 AM: the two computers\' dates disagree. Check the date and time of this computer and of the main PC, then try again: a new pairing code will not help.”', 'This station\'s clock is behind (a flat clock battery, say) or years ahead, or the main PC made its certificate while its own clock was ahead: the main PC\'s certificate reads as not yet valid or expired.', 'Set the right date and time on the wrong computer (or turn on automatic time), then **Retry**. No new code is needed: once its clock is right, the main PC makes its certificate again by itself within half a minute.'],
                  ['“The main PC refuses this PC\'s requests for 15 minutes: it received too many wrong ones from here, for example wrong pairing codes from a browser or a tablet on this PC. Wait for the block to end and check who is trying to connect from this PC.”', 'Too many refused requests reached the main PC from this computer (a tablet page opened here with a wrong code, say): the main PC blocks its address for 15 minutes.', 'Wait until the time shown: the station retries on its own. Then check who is trying to connect from this PC.'],
                  ['“A restore is running on the main PC: you can look at the data, changes resume when it ends.”', 'A backup is being restored on the main PC.', 'Look at the data meanwhile; try changes again once the restore has ended.'],
                  ['“No program on this computer could open this link. Copy the address: …”', 'This computer has no mail program (for an e-mail address) or browser (for a web address) to open the link.', 'Choose **Copy** in the notice and paste the address into the program you use, or install a mail program or a browser.'],
                ],
              },
            },
          ],
        },
      ],
    },
  ],
}
