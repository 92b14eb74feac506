// Il manuale d'uso in italiano.
import { APP_VERSION } from '@/services/version'
import type { Manual } from './types'

const M = '/bravon/manuale/'

export const it: Manual = {
  labels: {
    title: 'Manuale',
    intro:
      'Come installare quorvi Bravon, preparare la palestra e usarlo ogni giorno: iscritti e abbonamenti, agenda, ingressi, report, atleti e allenamenti. Il manuale fa parte del programma e funziona anche senza connessione a internet.',
    pdf: 'Scarica il manuale in PDF',
    quickTitle: 'Le domande più frequenti',
    quick: [
      { chapter: 'installazione', section: 'windows', label: 'Windows: nessun installatore in questa versione' },
      { chapter: 'installazione', section: 'appimage', label: 'Avviare il programma su Linux (pacchetto .deb)' },
      { chapter: 'iscritti', section: 'vendere', label: 'Vendere o rinnovare un abbonamento' },
      { chapter: 'ingressi', section: 'tablet', label: "Collegare il tablet all'ingresso" },
      { chapter: 'backup', section: 'nuovo-computer', label: 'Passare a un computer nuovo' },
      { chapter: 'problemi', label: "Un messaggio d'errore che non capisco" },
    ],
    onThisPage: 'In questa pagina',
    previous: 'Capitolo precedente',
    next: 'Capitolo successivo',
    backToIndex: "Torna all'indice",
    help: 'Non hai trovato la risposta?',
    helpBody:
      "Scrivi a [supporto@quorvi.invalid](mailto:supporto@quorvi.invalid) indicando la versione del programma mostrata in cima alla finestra, il sistema operativo e il messaggio esatto che vedi. Uno screenshot aiuta.",
    chapters: 'Capitoli',
    updated: 'Manuale aggiornato alla versione 1.0 di quorvi Bravon.',
  },
  chapters: [
    {
      id: 'installazione',
      slug: 'installazione',
      title: 'Installazione',
      description:
        'Requisiti, download, installazione su Windows e Linux, dove stanno i dati e come si disinstalla.',
      intro: 'Questo capitolo dice di cosa ha bisogno quorvi Bravon, come si installa oggi e dove tiene i dati.',
      sections: [
        {
          id: 'requisiti',
          title: 'Requisiti',
          blocks: [
            {
              list: [
                'Debian 12 a 64 bit (il pacchetto è fatto e provato lì) con una sessione grafica.',
                'Uno schermo di almeno 1024 × 640: la finestra non si può rimpicciolire oltre.',
                'Internet solo per il controllo degli aggiornamenti, le mappe e i dati dal telefono; tutto il resto funziona senza rete.',
                'Qualche centinaio di megabyte su disco per il programma, più lo spazio occupato dai dati.',
              ],
            },
          ],
        },
        {
          id: 'scaricare',
          title: 'Download',
          blocks: [
            {
              p: `Per Linux il programma è un pacchetto Debian, \`quorvi-bravon_${APP_VERSION}_amd64.deb\` (il numero è la versione). Un installatore per Windows e un’AppImage non vengono prodotti in questa versione.`,
            },
            {
              tip: `Se insieme al pacchetto ti è stata data la sua impronta SHA-256, controllala prima di installare: \`sha256sum quorvi-bravon_${APP_VERSION}_amd64.deb\` deve scrivere la stessa sequenza.`,
            },
            { p: 'Chi parte dal codice sorgente costruisce il pacchetto con `make package`: lo trova nella cartella `build`.' },
          ],
        },
        {
          id: 'windows',
          title: 'Installare su Windows',
          blocks: [{ warn: 'Questa versione funziona solo su Linux: un installatore per Windows non viene prodotto.' }],
        },
        {
          id: 'appimage',
          title: 'Avviare il programma su Linux',
          blocks: [
            {
              p: "Un’AppImage non viene prodotta in questa versione: su Debian 12 installa il pacchetto .deb come spiegato in [Il pacchetto .deb](#deb). Dopo l'installazione trovi **quorvi Bravon** nel menu delle applicazioni; da un terminale si avvia con `qv-bravon`.",
            },
            { tip: 'Dalla cartella del codice sorgente, `make run` costruisce il programma e lo avvia senza installarlo.' },
          ],
        },
        {
          id: 'deb',
          title: 'Il pacchetto .deb',
          blocks: [
            {
              steps: [
                'Apri un terminale nella cartella in cui hai scaricato il pacchetto.',
                `Esegui \`sudo apt install ./quorvi-bravon_${APP_VERSION}_amd64.deb\` (il \`./\` davanti al nome serve): apt chiede la password di amministratore e installa anche le librerie di sistema che mancano.`,
                'Avvia **quorvi Bravon** dal menu delle applicazioni.',
              ],
            },
            {
              p: 'Il programma va in `/usr/bin`, dove solo l’amministratore può scrivere: per questo non si aggiorna da solo. Quando esce una versione nuova la fascia degli aggiornamenti lo segnala; scarica il nuovo pacchetto e installalo con lo stesso comando.',
            },
          ],
        },
        {
          id: 'dati',
          title: 'Dove stanno i dati',
          blocks: [
            {
              p: 'I dati della palestra e degli atleti sono in un solo file, `bravon.db`, nella cartella dei dati `~/.local/share/quorvi-bravon` (oppure `$XDG_DATA_HOME/quorvi-bravon` quando questa variabile è impostata). Nella stessa cartella il programma tiene alcuni altri file: ecco a cosa serve ciascuno e se resta quando il programma è chiuso.',
            },
            {
              table: {
                head: ['File', 'A cosa serve', 'Quando c’è'],
                rows: [
                  ['`bravon.db`', 'Tutti i dati della palestra e degli atleti.', 'Sempre.'],
                  [
                    '`bravon.db-wal` e `bravon.db-shm`',
                    'Le ultime modifiche non ancora scritte in `bravon.db` e il loro indice, tenuti da SQLite mentre il database è aperto.',
                    'Mentre il programma è aperto: alla chiusura le modifiche passano in `bravon.db` e i due file spariscono. Dopo una chiusura improvvisa restano e contengono dati: il prossimo avvio li usa. Non cancellarli.',
                  ],
                  [
                    '`bravon.db-aperto`',
                    'Segna che il database è aperto: se all’avvio lo trova ancora, il programma non è stato chiuso bene (o si è fermato perché un altro programma aveva cambiato i file del database) e controlla il file prima di usarlo.',
                    'Mentre il programma è aperto; va via alla chiusura. Dopo una chiusura improvvisa resta, e l’avvio dopo fa il controllo e lo rifà.',
                  ],
                  [
                    '`bravon.db.bak-3`, `bravon.db.bak-crm-3` …',
                    'La copia dell’intero file fatta prima che un aggiornamento cambiasse la struttura dei dati degli atleti (`bak-`) o della palestra (`bak-crm-`); il numero è la versione della struttura di prima (un file della versione 1.0.4 o precedente lascia `bravon.db.bak-crm-6`).',
                    'Restano finché non le cancelli tu: puoi farlo quando hai verificato che tutto funziona.',
                  ],
                  [
                    '`bravon.db.bak-crm-3.part` …',
                    'Una di queste copie mentre viene fatta.',
                    'Solo durante la copia. Se un avvio si interrompe resta, e l’avvio dopo rifà la copia da capo.',
                  ],
                  [
                    '`istanza.lock`',
                    'Segna quale programma sta usando la cartella: se avvii il programma una seconda volta, si porta in primo piano la finestra già aperta invece di aprire i dati due volte.',
                    'Resta anche a programma chiuso: è vuoto, lascialo dov’è.',
                  ],
                  [
                    '`istanza.sock`',
                    'Il canale con cui un secondo avvio chiede alla finestra aperta di venire in primo piano.',
                    'Mentre il programma è aperto. Dopo una chiusura improvvisa resta, e l’avvio dopo lo rifà.',
                  ],
                  [
                    'cartella `temporanei`',
                    'I file di backup che il programma sta scrivendo o leggendo per un ripristino, e i dati di un ripristino già preparato.',
                    'Il programma la svuota a ogni avvio e toglie i file quando il backup o il ripristino è finito.',
                  ],
                  [
                    '`ingressi-ca.pem` e `ingressi-ca-key.pem`',
                    'L’autorità di certificazione del programma (il certificato che installi sul tablet) e la sua chiave.',
                    'Creati la prima volta che il programma fa da server per i tablet o le postazioni; restano.',
                  ],
                  [
                    '`ingressi-cert.pem` e `ingressi-key.pem`',
                    'Il certificato con cui il server risponde a tablet e postazioni, e la sua chiave.',
                    'Restano; il programma li rifà quando stanno per scadere o cambia l’indirizzo del computer.',
                  ],
                  [
                    '`ingressi-ca.pem.bak` e `ingressi-ca-key.pem.bak`',
                    'L’autorità di prima, conservata quando ne crei una nuova.',
                    'Restano.',
                  ],
                  [
                    '`postazione.json`',
                    'Solo su una postazione collegata: il collegamento al computer principale (indirizzi, certificato e credenziali).',
                    'Finché la postazione è collegata; va via quando la scolleghi.',
                  ],
                  [
                    '`postazione-incerte.json`',
                    'Solo su una postazione collegata: le modifiche mandate al principale di cui non si sa ancora se sono arrivate, perché non si ripetano due volte.',
                    'Finché il principale non ha risposto; resta anche a programma chiuso.',
                  ],
                  [
                    'file che finiscono in `.tmp`',
                    'Un certificato o il file della postazione mentre viene scritto, prima di prendere il suo nome.',
                    'Solo per un attimo.',
                  ],
                ],
              },
            },
            {
              p: 'La vista web della finestra tiene a parte poche preferenze (la lingua, una copia del tema per l’avvio, l’ultima cartella da cui hai importato) in `~/.local/share/qv-bravon`, e una cache in `~/.cache/qv-bravon`.',
            },
            { tip: 'Il modo sicuro di conservare i dati è un backup completo: vedi [Backup e cambio di computer](/bravon/manuale/backup-e-cambio-computer). Non copiare `bravon.db` da solo mentre il programma è aperto: le ultime modifiche sono ancora in `bravon.db-wal`.' },
          ],
        },
        {
          id: 'disinstallare',
          title: 'Disinstallare',
          blocks: [
            {
              p: '`sudo apt remove quorvi-bravon` toglie il programma, la voce del menu e l’icona. Il pacchetto non ha file di configurazione propri, quindi la rimozione lo toglie del tutto: un `apt purge quorvi-bravon` dopo non lo trova più (risponde «Unable to locate package») e non serve.',
            },
            {
              p: 'I dati non sono nel pacchetto e restano dove sono: la cartella dei dati `~/.local/share/quorvi-bravon` e le due cartelle della vista web, `~/.local/share/qv-bravon` e `~/.cache/qv-bravon`.',
            },
            {
              warn: 'Cancella queste tre cartelle solo se vuoi eliminare i dati per sempre, e solo dopo aver fatto un backup completo.',
            },
          ],
        },
      ],
    },
    {
      id: 'primi-passi',
      slug: 'primi-passi',
      title: 'Primi passi',
      description: 'Il primo avvio, com’è fatta la finestra e in che ordine preparare la palestra.',
      intro: 'Cosa vedi al primo avvio e come preparare la palestra al lavoro.',
      sections: [
        {
          id: 'primo-import',
          title: 'Il primo avvio',
          blocks: [
            {
              p: "Finché non c'è nessun atleta, il programma si apre sulla pagina **Importa**: lì puoi caricare un file `.qvbackup` dell'app quorvi per il telefono o il backup completo di un'altra installazione. Puoi anche saltarla e passare alle pagine della palestra dal menu laterale.",
            },
          ],
        },
        {
          id: 'finestra',
          title: 'La finestra',
          blocks: [
            {
              img: {
                src: '/screenshots/bravon-overview.png',
                alt: 'La finestra con il menu laterale e il riepilogo della palestra',
                caption: 'Il menu laterale a sinistra, la pagina a destra.',
              },
            },
            {
              table: {
                head: ['Gruppo del menu', 'Cosa contiene'],
                rows: [
                  ['Generale', 'Atleti, Think Center, Importa'],
                  ['Palestra', 'Riepilogo, Agenda, Ingressi, Corsi, Iscritti, Piani, Report, Sale e istruttori'],
                  ['Atleti', "Una voce per atleta, con le pagine dell'atleta"],
                  ['Info', 'Disclaimer, Privacy, La matematica'],
                ],
              },
            },
            { p: 'In fondo al menu ci sono il Manuale e le Impostazioni. La versione è in cima alla finestra, accanto al menu della lingua.' },
          ],
        },
        {
          id: 'impostazioni',
          title: 'Le impostazioni da controllare subito',
          blocks: [
            {
              list: [
                '**Aspetto** nelle Impostazioni: scuro, chiaro o come il sistema.',
                "**Formati regionali** nelle Impostazioni: simbolo della valuta, separatori, formato di data e ora, primo giorno della settimana.",
                '**Lingua**: il menu in cima alla finestra.',
              ],
            },
          ],
        },
        {
          id: 'ordine',
          title: 'Preparare la palestra, in ordine',
          blocks: [
            {
              steps: [
                `I piani di abbonamento: [Piani](${M}iscritti-e-abbonamenti#piani).`,
                `Sale e istruttori: [Sale](${M}agenda-e-corsi#sale-istruttori).`,
                `I corsi con i loro orari settimanali: [Corsi](${M}agenda-e-corsi#corsi).`,
                `Gli iscritti, inseriti a mano o importati: [Iscritti](${M}iscritti-e-abbonamenti#nuovo-iscritto).`,
                `Gli ingressi alla reception: [Ingressi](${M}ingressi-e-tablet#reception).`,
                `Un primo backup completo: [Impostazioni](${M}backup-e-cambio-computer#fare).`,
              ],
            },
          ],
        },
      ],
    },
    {
      id: 'iscritti',
      slug: 'iscritti-e-abbonamenti',
      title: 'Iscritti e abbonamenti',
      description:
        'Anagrafica degli iscritti, certificati medici, piani di abbonamento, vendita, rinnovo, sospensione e disdetta.',
      intro: "Gli iscritti sono le persone che frequentano la palestra; un abbonamento è un piano venduto a un iscritto per un periodo.",
      sections: [
        {
          id: 'concetti',
          title: 'Tre idee chiave',
          blocks: [
            {
              list: [
                '**Le date sono comprese**: un abbonamento dall’1 al 31 marzo vale in entrambi i giorni.',
                "**Archiviare non è cancellare**: un iscritto archiviato sparisce dagli elenchi ma conserva lo storico; perde solo le prenotazioni alle lezioni future.",
                "**Lo stato segue dalle date**: attivo, in scadenza o scaduto si ricava dalle date d'inizio e di fine.",
              ],
            },
          ],
        },
        { id: 'piani', title: 'I piani di abbonamento', blocks: [{ p: 'Apri **Piani** nel menu Palestra e scegli **Nuovo piano**: un nome, il prezzo e il tipo, **A durata** con una durata in giorni o mesi, oppure **A ingressi** con un numero di ingressi e per quanto tempo vale.' }, { p: "Un piano **Non in vendita** non si offre più, mentre gli abbonamenti già venduti lo conservano. La **Quota d'iscrizione predefinita**, proposta alla prima vendita a un iscritto, è l'ultima riga della pagina **Piani**, con il suo **Salva**." }] },
        { id: 'nuovo-iscritto', title: 'Aggiungere un iscritto', blocks: [{ p: 'In **Iscritti** scegli **Nuovo iscritto**, compila i dati anagrafici (nome, data di nascita, codice fiscale, contatti, indirizzo, note) e **Salva**.' }] },
        { id: 'importare', title: 'Importare gli iscritti', blocks: [{ steps: ['In **Iscritti** scegli **Importa** e scegli un file di Excel, LibreOffice o Google Fogli (xlsx, xls, ods) oppure un CSV.', "Controlla il foglio, se la prima riga contiene i titoli delle colonne e l'ordine delle date.", 'Per ogni colonna scegli il campo di Bravon in cui va, oppure «Non importare»; nome e cognome sono obbligatori.', "Guarda l'anteprima e conferma."] }, { tip: 'Doppioni e righe con errori non vengono importati, e gli iscritti esistenti non cambiano.' }] },
        {
          id: 'elenco',
          title: "L'elenco degli iscritti",
          blocks: [
            { img: { src: '/screenshots/bravon-members.png', alt: "L'elenco degli iscritti con stato dell'abbonamento, scadenza, certificato e telefono" } },
            { p: "L'elenco mostra per ogni iscritto lo stato dell'abbonamento, la scadenza, il certificato medico e il telefono." },
          ],
        },
        {
          id: 'scheda',
          title: "La scheda dell'iscritto",
          blocks: [
            { img: { src: '/screenshots/bravon-member.png', alt: 'La scheda di un iscritto con abbonamento, scadenza, certificato e storico' } },
            { p: 'Clicca un iscritto per aprirne la scheda: dati anagrafici, abbonamenti, certificato e storico.' },
          ],
        },
        { id: 'certificato', title: 'Certificati medici', blocks: [{ p: "Nella scheda dell'iscritto scegli **Registra certificato**: il tipo (non agonistico o agonistico) e la scadenza. Un nuovo certificato prende il posto del precedente." }, { p: 'Il riepilogo elenca i certificati in scadenza e mancanti, e prenotare un iscritto con il certificato scaduto o mancante mostra un avviso.' }] },
        { id: 'vendere', title: 'Vendere un abbonamento', blocks: [{ steps: ["Apri la scheda dell'iscritto e scegli **Vendi abbonamento**.", "Scegli il piano e la data d'inizio: il prezzo è quello del piano. Alla prima vendita a un iscritto c'è anche la **Quota d'iscrizione**, proposta da quella predefinita dei piani, che si può cambiare; le vendite successive non ne hanno.", 'Conferma: la nuova scadenza, mostrata prima di confermare, segue dalla durata del piano.'] }] },
        { id: 'rinnovare', title: 'Rinnovare', blocks: [{ p: "**Rinnova** vende l'abbonamento successivo, a partire dalla scadenza attuale o da oggi. Un abbonamento sospeso va ripreso prima di rinnovarlo." }] },
        { id: 'sospendere', title: 'Sospendere e riprendere', blocks: [{ p: "**Sospendi** chiede il **Primo giorno di sospensione** e un **Motivo**: la sospensione resta aperta finché non la chiudi. **Riprendi** chiede l'**Ultimo giorno di sospensione** e la chiude; la scadenza si sposta in avanti dei giorni sospesi. Un abbonamento già seguito da un altro non si può sospendere." }, { tip: 'Due sospensioni dello stesso abbonamento non possono sovrapporsi.' }] },
        { id: 'disdire', title: 'Disdire', blocks: [{ p: '**Disdici** chiude un abbonamento da una data, con un eventuale rimborso, al massimo quanto è stato pagato (prezzo e quota d’iscrizione); resta nello storico come Disdetto.' }] },
        { id: 'carnet', title: 'Carnet di ingressi', blocks: [{ p: 'Un abbonamento di un piano **A ingressi** mostra gli ingressi rimasti (per esempio 3 di 10); quando non ne restano il suo stato è **Esaurito**.' }] },
        { id: 'archiviare', title: 'Archiviare o cancellare un iscritto', blocks: [{ p: "**Archivia** toglie un iscritto dagli elenchi e ne conserva la storia: dati, certificati, abbonamenti, ingressi e lezioni passate. Le sue prenotazioni alle lezioni non ancora passate, anche quelle in lista d'attesa, vengono invece disdette per sempre: il posto passa al primo in lista d'attesa, e un avviso dice quante erano e chi è salito dalla lista d'attesa, oppure che non è salito nessuno (quando era una lista d'attesa, o la lezione resta piena). **Mostra archiviati** nell'elenco li fa rivedere, e **Ripristina** lo rimette tra quelli correnti, senza le prenotazioni disdette: se torna, prenotalo di nuovo." }, { warn: "Cancellare toglie subito l'iscritto con certificati, abbonamenti, sospensioni, prenotazioni, appuntamenti e ingressi registrati. Con loro cambiano anche i conti dei mesi passati nel **Report**: gli ingressi, il venduto, gli iscritti attivi. Per chi non viene più ma ha una storia in palestra scegli **Archivia**, che ne conserva la storia. Le copie più vecchie restano nei backup e nei file esportati finché non li elimini." }] },
      ],
    },
    {
      id: 'agenda',
      slug: 'agenda-e-corsi',
      title: 'Agenda e corsi',
      description:
        "Sale e istruttori, corsi con orari settimanali, agenda, eventi ricorrenti, prenotazioni, lista d'attesa e conflitti.",
      intro: "L'agenda mostra le lezioni della settimana, ricavate dai corsi e dai loro orari settimanali.",
      sections: [
        { id: 'sale-istruttori', title: 'Sale e istruttori', blocks: [{ p: 'Apri **Sale e istruttori** nel menu Palestra: una sala ha un nome, una capienza (o nessuna) e un colore; un istruttore un nome, un telefono e un colore. Entrambi si possono archiviare.' }] },
        { id: 'corsi', title: 'I corsi', blocks: [{ p: "In **Corsi** scegli **Nuovo corso**: nome, descrizione, colore, posti, durata in minuti e, se vuoi, una sala e un istruttore. **Archivia** toglie un corso dall'uso; **Mostra archiviati** lo rimette in elenco." }] },
        { id: 'orario', title: 'Gli orari settimanali', blocks: [{ p: "In un corso, **Aggiungi orario** mette il corso in agenda a un'ora della settimana; l'agenda mostra una lezione a ogni orario." }] },
        { id: 'agenda-viste', title: "Usare l'agenda", blocks: [{ img: { src: '/screenshots/bravon-schedule.png', alt: "L'agenda settimanale con le lezioni colorate per corso" } }, { p: 'Apri **Agenda** nel menu Palestra. **Giorno**, **Settimana** e **Mese** cambiano la vista, **Oggi**, **Indietro** e **Avanti** scorrono le date, e i filtri mostrano una sola sala o un solo istruttore. Una lezione ha il colore che il corso aveva quando ne hai aggiunto l’orario: cambiare dopo il colore del corso non cambia le lezioni già in agenda (si cambia modificando la lezione, per **Tutta la serie**). Clicca una lezione per aprirla con le sue prenotazioni.' }] },
        { id: 'eventi', title: 'Eventi, appuntamenti e promemoria', blocks: [{ p: "Oltre alle lezioni, l'agenda tiene eventi, appuntamenti con un iscritto (personal trainer, consulenza, prova gratuita), eventi della palestra e promemoria. Per aggiungerne uno, nella vista **Giorno** o **Settimana** clicca un'ora libera, oppure la riga **Tutto il giorno** per un evento senza orario: si apre il riquadro **Nuovo evento** con quel giorno e quell'ora, dove scegli il **Tipo**. Nella vista **Mese** un clic su un giorno lo apre nella vista **Giorno**. Un evento può ripetersi ogni giorno, settimana, mese o anno, e finire mai, a una data o dopo un numero di volte; cliccalo in agenda per modificarlo." }, { p: 'Cambiando un evento ricorrente il programma chiede se vale per **Solo questa occorrenza**, **Questa e le successive** o **Tutta la serie**. Anche le scadenze di abbonamenti e certificati compaiono in agenda.' }] },
        { id: 'prenotare', title: "Prenotazioni e lista d'attesa", blocks: [{ p: "Apri una lezione, scrivi il nome in **Cerca iscritto** e scegli l'iscritto dall'elenco: viene prenotato. Quando la lezione è piena l'iscritto va in lista d'attesa; chi ne sale compare nel riepilogo, da avvisare." }, { p: 'Un iscritto senza abbonamento attivo in quella data, o con il certificato scaduto o mancante, riceve un avviso: **Prenota comunque** va avanti. Dal giorno della lezione, **Assente** segna chi non è venuto e **Presente** toglie il segno.' }] },
        { id: 'copia', title: "Copiare gli iscritti da un'altra lezione", blocks: [{ p: "In una lezione, **Copia iscritti da…** prenota gli iscritti di un'altra lezione dello stesso corso, delle ultime 8 settimane o delle prossime 2. Il risultato dice quanti sono stati prenotati e quanti sono in attesa." }, { p: 'Gli iscritti con un avviso (niente abbonamento attivo, certificato mancante) vengono saltati ed elencati: **Prenota anche questi** li prenota comunque. Gli iscritti archiviati non vengono copiati.' }] },
        { id: 'conflitti', title: 'Conflitti', blocks: [{ p: 'Quando una lezione userebbe una sala già occupata o un istruttore già impegnato, o offrirebbe più posti della capienza della sala, il programma lo dice; **Salva comunque** tiene la modifica.' }] },
        { id: 'storico', title: 'Le lezioni passate', blocks: [{ p: "Le lezioni passate conservano prenotazioni e presenze, perciò un corso o una lezione ricorrente con prenotazioni passate non si cambia all'indietro: modificalo o cancellalo da oggi in poi. Prima che una modifica annulli prenotazioni future, il programma dice quante ne annullerà." }] },
      ],
    },
    {
      id: 'ingressi',
      slug: 'ingressi-e-tablet',
      title: 'Ingressi e tablet',
      description:
        "Registrare chi entra alla reception, tessere con QR e PIN, collegare un tablet all'ingresso e segnare le presenze in automatico.",
      intro: 'Gli ingressi registrano chi entra, alla reception o dagli iscritti stessi su un tablet.',
      sections: [
        { id: 'reception', title: 'Alla reception', blocks: [{ p: "Apri **Ingressi** nel menu Palestra, scrivi il nome dell'iscritto, il PIN o il codice QR e premi Invio. La pagina mostra chi è dentro adesso e i passaggi di oggi; **Uscita** registra l'uscita e **Annulla** toglie un passaggio registrato per sbaglio." }, { p: "Quando il testo non trova nessuno, resta nel campo selezionato: la lettura successiva del lettore QR lo sostituisce. Esc svuota il campo." }, { p: "Un iscritto con l'abbonamento non valido, o con il certificato scaduto o mancante, riceve un avviso." }] },
        { id: 'qr-pin', title: 'Tessera con QR e PIN', blocks: [{ p: 'Ogni iscritto può avere una tessera con un codice QR e un PIN per entrare dal tablet.' }] },
        { id: 'impostazioni-ingressi', title: 'Impostazioni degli ingressi', blocks: [
          { p: "Le impostazioni degli ingressi sono un riquadro delle **Impostazioni**. **Tablet all'ingresso** accende il piccolo server con cui parlano i tablet: un tablet in palestra registra i passaggi con QR e PIN, in rete locale, finché il programma è aperto." },
          { tip: "Conviene dare a questo computer un indirizzo IP fisso nel router: se l'indirizzo cambia, i tablet non lo trovano più." },
        ] },
        {
          id: 'tablet',
          title: "Collegare il tablet all'ingresso",
          blocks: [
            {
              steps: [
                'Collega il tablet alla stessa rete locale di questo computer.',
                "Nelle **Impostazioni** accendi **Tablet all'ingresso** e scegli **Collega un dispositivo**.",
                "Inquadra il codice QR con la fotocamera del tablet, oppure apri l'indirizzo mostrato nel suo browser.",
                "Se il tablet non ha ancora il certificato di Bravon, accetta l'avviso del browser; poi dai un nome al dispositivo.",
              ],
            },
            { p: 'Se il tablet non si collega, prova uno degli altri indirizzi mostrati e controlla che il firewall di questo computer lasci entrare le connessioni sulla porta del server.' },
          ],
        },
        { id: 'certificato-tablet', title: 'Il certificato sul tablet', blocks: [
          { p: "Installa il **Certificato di Bravon** una volta su ogni tablet: il browser si fiderà del server degli ingressi senza avvisi. Scaricalo dal riquadro, oppure aprine l'indirizzo dal tablet; il riquadro ha una guida per Android e iPad." },
          { list: ['Android: Impostazioni › Sicurezza › Crittografia e credenziali › Installa un certificato › Certificato CA.', "iPad: apri l'indirizzo del certificato in Safari, consenti il profilo, installalo, poi attiva la fiducia completa in Impostazioni › Generali › Info › Impostazioni certificati."] },
          { p: "Il certificato del server si rinnova da solo, con lo stesso Certificato di Bravon: quando si avvicina la scadenza, o quando non vale alla data di questo computer (per esempio fatto mentre l'orologio era avanti), il programma ne fa uno nuovo entro mezzo minuto, senza fermare il server (i codici di collegamento già aperti restano validi). I tablet con il Certificato di Bravon installato e le postazioni collegate continuano a funzionare senza essere ricollegati; un tablet che aveva solo accettato l'avviso del browser lo mostra di nuovo. Il Certificato di Bravon vale da prima della data di questa versione del programma, qualunque data segnasse l'orologio quando è stato creato: se questo computer segna una data precedente, data e ora sono sbagliate, il riquadro lo dice e il server non crea certificati finché non le correggi." },
          { p: "Un Certificato di Bravon creato da una versione precedente mentre l'orologio era avanti vale solo dalla data di allora: fino a quel giorno tablet e postazioni non si collegano. Il riquadro lo dice con le due date e offre **Crea un nuovo certificato di Bravon**: poi reinstallalo sui tablet e ricollega le postazioni." },
        ] },
        { id: 'tablet-uso', title: 'Usare il tablet', blocks: [{ p: 'Al tablet gli iscritti registrano il proprio ingresso con il codice QR della tessera o con il PIN; il programma deve essere aperto su questo computer.' }] },
        { id: 'dispositivi', title: 'I dispositivi abbinati', blocks: [{ p: 'Il riquadro elenca i **Dispositivi collegati**, da cui puoi scollegarne uno. Un dispositivo ripristinato da un backup va collegato di nuovo prima che registri passaggi.' }] },
        { id: 'presenze', title: 'Le presenze ai corsi', blocks: [{ p: "Con **Presenze alle lezioni dagli ingressi** acceso, chi passa all'ingresso nella finestra della lezione risulta presente, senza segnarlo a mano." }] },
      ],
    },
    {
      id: 'report',
      slug: 'riepilogo-e-report',
      title: 'Riepilogo e report',
      description:
        "La giornata e le scadenze da sistemare, l'andamento mese per mese, gli iscritti a rischio di abbandono e l'esportazione in CSV.",
      intro: 'Il riepilogo è la pagina della giornata; i report guardano ai mesi.',
      sections: [
        { id: 'riepilogo', title: 'Il riepilogo della giornata', blocks: [{ p: "**Riepilogo** nel menu Palestra mostra gli iscritti attivi, l'agenda di oggi e cosa sistemare: abbonamenti e certificati in scadenza o scaduti, divisi in già scaduti, oggi, questa settimana ed entro 30 giorni." }] },
        { id: 'andamento', title: "L'andamento mensile", blocks: [{ img: { src: '/screenshots/bravon-trend.png', alt: "Il report dell'andamento mese per mese con i suoi grafici" } }, { p: '**Report** nel menu Palestra si apre su **Andamento**: per il periodo scelto, mese per mese, gli iscritti attivi, i nuovi e i persi, il tasso di rinnovo, il venduto, le lezioni prenotate con presenze e assenze, gli allenamenti e gli ingressi. Il mese in corso è segnato come provvisorio. Cancellare un iscritto toglie anche i suoi ingressi e abbonamenti da questi conti, anche per i mesi passati; archiviarlo no.' }, { p: '**Esporta CSV** salva la tabella in un file CSV per un foglio di calcolo.' }] },
        { id: 'a-rischio', title: 'Iscritti a rischio', blocks: [{ img: { src: '/screenshots/bravon-risk.png', alt: 'Gli iscritti a rischio con i loro segnali' } }, { p: '**A rischio** elenca gli iscritti che potrebbero lasciare la palestra, ciascuno con i segnali trovati:' }, { list: ['**Lezioni in calo**, **Allenamenti in calo**, **Ingressi in calo**: il dato recente contro il precedente.', '**Inattivi**: nessun segno di attività da un certo numero di giorni.', "**In scadenza**: l'abbonamento scade entro pochi giorni."] }] },
      ],
    },
    {
      id: 'atleti',
      slug: 'atleti-e-dati',
      title: 'Atleti e dati dal telefono',
      description:
        "Come nasce un atleta, importare i dati dall'app quorvi con un file, un QR o un codice, e collegare l'atleta all'iscritto.",
      intro: "Gli atleti sono le persone di cui segui l'allenamento con i dati dell'app quorvi per il telefono.",
      sections: [
        { id: 'come-nasce', title: 'Come nasce un atleta', blocks: [{ p: "Un atleta nasce importando un primo backup (`.qvbackup`) dell'app per il telefono nella pagina **Importa**." }] },
        { id: 'aggiornare', title: 'Aggiornare un atleta', blocks: [{ p: "Ci sono tre modi per portare dati nuovi dal telefono dell'atleta:" }, { list: ["Un nuovo file `.qvbackup` nella pagina **Importa**, o nelle impostazioni dell'atleta (unito per identità, senza doppioni).", "**Mostra QR** nelle **Impostazioni** dell'atleta: un codice QR che l'app del telefono inquadra.", "**Ricevi via sync** nelle **Impostazioni** dell'atleta: il codice della sessione mostrato dall'app del telefono."] }] },
        { id: 'qr', title: 'Con il codice QR', blocks: [{ steps: ["Apri le **Impostazioni** dell'atleta e, in **Gestione dati**, scegli **Mostra QR**.", "L'atleta inquadra il QR con l'app quorvi: i dati si trasferiscono e vengono importati da soli, senza scrivere nulla."] }, { tip: 'Il collegamento con il telefono apre una connessione diretta tramite un server di segnalazione su internet. Il QR cambia ogni minuto; dopo cinque minuti senza collegamento scegli **Rigenera**.' }] },
        { id: 'codice', title: 'Con il codice di sessione', blocks: [{ steps: ["Apri le **Impostazioni** dell'atleta e, in **Gestione dati**, scegli **Ricevi via sync**.", "Scrivi il **Codice della sessione** mostrato dall'app del telefono (per esempio AB3K7Q) e scegli **Collega**. Il trasferimento viene verificato prima dell'importazione.", "Se il backup è cifrato, scrivi la passphrase impostata nell'app e scegli **Decifra e importa**."] }] },
        { id: 'fit', title: 'Importare un file .fit', blocks: [{ p: "Nelle pagine cardio dell'atleta puoi importare un file `.fit` di un orologio o di un ciclocomputer." }, { p: "Il programma legge file fino a 32 MiB e 700.000 messaggi: una settimana registrata a un punto al secondo, con i giri, che si conserva come una sola sessione con o senza posizioni GPS. Un file più grande viene rifiutato come troppo grande, con il limite; «File FIT non valido» vuol dire invece che il file non si può leggere." }] },
        { id: 'collegamento', title: "Collegare l'atleta all'iscritto", blocks: [{ p: "Nelle pagine dell'atleta, il riquadro **Iscritto della palestra** collega l'atleta a un iscritto: **Collega a un iscritto esistente** cerca tra gli iscritti non ancora collegati, **Crea iscritto** ne crea uno nuovo e **Rimuovi collegamento** lo toglie. La scheda dell'iscritto mostra poi l'atleta collegato." }] },
        {
          id: 'elenco-atleti',
          title: 'Elenco e panoramica degli atleti',
          blocks: [
            { img: { src: '/screenshots/bravon-athlete.png', alt: "La panoramica di un atleta con indicatori, grafico della forma, carico settimanale e calendario" } },
            { p: '**Atleti** nel menu Generale elenca gli atleti; ognuno si apre sulla sua panoramica.' },
          ],
        },
        { id: 'impostazioni-atleta', title: "Impostazioni dell'atleta", blocks: [{ p: "La pagina **Impostazioni atleta** tiene il nome, il profilo fisiologico dal backup, le soglie di riferimento (stimate dai dati, modificabili), i gruppi muscolari degli esercizi, l'esportazione di un file `.qvbackup` e la gestione dei dati." }, { warn: "**Elimina atleta** toglie per sempre l'atleta con tutte le sessioni e i dati." }] },
      ],
    },
    {
      id: 'allenamenti',
      slug: 'allenamenti',
      title: 'Allenamenti',
      description:
        "Sessioni cardio e di forza, replay del percorso, carichi, piani di allenamento da mandare all'atleta, sessione live, misurazioni e analisi video.",
      intro: "Le pagine dell'atleta mostrano gli allenamenti ricevuti dall'app del telefono o inseriti qui.",
      sections: [
        { id: 'cardio', title: 'Sessioni cardio', blocks: [{ p: "**Cardio** elenca le sessioni di corsa, camminata e bici dell'atleta con l'andamento di distanza e passo; i filtri scelgono uno sport e le sessioni all'aperto o sul tapis roulant. Apri una sessione per vederne i numeri." }] },
        { id: 'replay', title: 'Replay del percorso', blocks: [{ p: 'Una sessione con un percorso si può rivedere sulla mappa; le tessere della mappa arrivano da internet.' }] },
        { id: 'forza', title: 'Sessioni di forza', blocks: [{ p: '**Forza** elenca le sessioni di forza e i progressi di ogni esercizio.' }] },
        { id: 'carichi', title: 'Inserire i carichi', blocks: [{ p: 'Apri una sessione di forza: in **Carichi sollevati** scrivi il peso di ogni esercizio e scegli **Salva carichi**.' }] },
        { id: 'piani', title: 'Piani di allenamento', blocks: [{ p: "La scheda **Piani** di **Cardio** e **Forza** elenca i piani di allenamento dell'atleta; **Nuovo piano** ne prepara uno. I piani arrivano all'app del telefono con il backup dell'atleta: **Esporta .qvbackup** nelle **Impostazioni** dell'atleta, poi importa il file nell'app." }] },
        { id: 'live', title: 'Sessione live', blocks: [{ steps: ["Apri **Live** tra le pagine dell'atleta.", "Inserisci il codice della stanza condiviso dall'atleta e scegli **Segui**.", "Segui i numeri dal vivo; con il microfono puoi parlare con l'atleta."] }, { p: 'Alla fine della sessione la registrazione completa arriva con la prossima sincronizzazione. La sessione live usa il collegamento con il telefono via internet, e le coordinate del percorso vanno a un servizio di quote altimetriche.' }] },
        { id: 'misurazioni', title: 'Misurazioni', blocks: [{ p: '**Misurazioni** conserva nel tempo peso corporeo, circonferenze, variabilità cardiaca (RMSSD) e recupero cardiaco.' }] },
        { id: 'video', title: 'Analisi video', blocks: [{ p: '**Analisi Video** ha due schede: **VBT** (velocità del bilanciere) e **Form-check**. Il video viene analizzato su questo computer.' }] },
      ],
    },
    {
      id: 'analisi',
      slug: 'analisi-e-report-ai',
      title: 'Analisi e report AI',
      description:
        'Readiness e carico, Digital Twin per simulare un piano, Think Center con lo stato di tutti gli atleti e report scritti dall’AI con Ollama.',
      intro: "I numeri di questo capitolo sono stime d'aiuto all'allenatore, non consigli medici.",
      sections: [
        { id: 'carico', title: 'I numeri del carico', blocks: [{ p: "**Readiness** tra le pagine dell'atleta mostra il grafico di carico e forma: **Fitness (CTL)**, **Fatica (ATL)** e **Forma (TSB)**, ricavati dal carico di allenamento; la pagina **La matematica** spiega come." }] },
        { id: 'readiness', title: 'Readiness', blocks: [{ p: "**Readiness** mostra quanto l'atleta è pronto ad allenarsi, con il metodo usato." }] },
        { id: 'twin', title: 'Digital Twin', blocks: [{ p: "**Digital Twin** mostra come potrebbero andare le prossime settimane, a partire dai dati registrati dell'atleta. Servono sessioni registrate: senza allenamenti recenti lo dice." }, { warn: 'Le proiezioni sono stime da modelli di carico, non previsioni certe né consigli medici.' }] },
        { id: 'think-center', title: 'Think Center', blocks: [{ p: "**Think Center** mostra lo stato di tutta la squadra, con quanti atleti sono da tenere d'occhio, inattivi o in regola, e i report scritti dal modello linguistico. Non è disponibile su una postazione collegata." }] },
        {
          id: 'ollama',
          title: 'Il server del modello linguistico (Ollama)',
          blocks: [
            { p: "I report scritti da un modello linguistico richiedono un server [Ollama](https://ollama.com). Nelle **Impostazioni**, nella sezione del modello linguistico, abilitalo, inserisci l'indirizzo base (per esempio `http://localhost:11434`) e, se il server la chiede, la chiave API; prova la connessione, scegli un modello e **Salva**." },
            { warn: "Un server che controlla l'intestazione Origin delle richieste deve ammettere `bravon://app`, l'indirizzo da cui vengono le pagine del programma." },
            { tip: "Con un server remoto, i riepiloghi di allenamento vengono inviati a quel server insieme al nome dell'atleta. È spento finché non lo abiliti." },
          ],
        },
        { id: 'report-ai', title: 'Generare un report', blocks: [{ steps: ["Con il server configurato, apri **Think Center** e clicca un atleta.", 'Scegli il **Tipo di report** (Riepilogo, Readiness, Prestazioni, Ultima sessione, Progressione o Report completo) e la **Finestra (giorni)**, un numero intero di giorni da 7 a 365.', 'Scegli **Genera report**: il testo compare mentre viene scritto e resta in **Report salvati**; **Ferma** lo interrompe senza salvarlo.'] }] },
      ],
    },
    {
      id: 'backup',
      slug: 'backup-e-cambio-computer',
      title: 'Backup e cambio di computer',
      description:
        'Fare un backup completo, proteggerlo con una passphrase, ripristinarlo e portare tutto su un computer nuovo.',
      intro: 'Un backup completo è un unico file con tutti i dati; conservalo lontano da questo computer.',
      sections: [
        {
          id: 'fare',
          title: 'Fare un backup completo',
          blocks: [
            {
              steps: [
                'Apri le **Impostazioni** e trova la sezione del backup completo.',
                'Spunta **Proteggi con passphrase** se vuoi il file cifrato, e scrivi la passphrase due volte: se le due non coincidono il backup non viene esportato e la pagina lo dice.',
                'Scegli **Esporta backup** e conserva il file in un posto sicuro.',
              ],
            },
            { warn: 'Senza la passphrase un backup cifrato non si apre: nessuno può recuperarlo.' },
            { tip: 'Una postazione collegata non ha la sezione del backup: i dati stanno sul computer principale, quindi il backup si fa lì.' },
          ],
        },
        { id: 'ripristinare', title: 'Ripristinare', blocks: [{ p: 'Carica il file di backup nella pagina **Importa** (oppure con **Importa backup** nelle Impostazioni): il tipo viene riconosciuto da solo; uno cifrato chiede la sua passphrase.' }, { p: 'Mentre lavora, la pagina mostra a che punto è (invio del file, lettura e verifica, conferma, sostituzione dei dati) e non accetta un secondo file. Il file viene letto e verificato per intero prima di chiedere conferma: se qualcosa non si potrebbe ripristinare, il ripristino si ferma lì, dice perché e non cambia nulla. Si può passare ad altre pagine: in alto dicono che c’è un ripristino in corso e mostrano i dati di prima fino alla fine, e l’avviso di fine compare dove ti trovi. Mentre il file viene letto la palestra lavora come sempre; da quando compare la domanda fino alla fine del ripristino (o finché non annulli) le modifiche (un nuovo iscritto, un passaggio alla reception) sono rifiutate con «Ripristino in corso: riprova tra poco.»; i tablet all’ingresso tengono i passaggi e li inviano dopo. La domanda conta quello che c’è in quel momento e dice quante modifiche sono state salvate mentre il file veniva letto (per esempio i passaggi registrati): il ripristino le sostituisce. Se nessuno risponde, la domanda si chiude da sola dopo 2 minuti senza cambiare nulla e le modifiche riprendono. Se la pagina che l’ha fatta non c’è più (ricaricata, chiusa o bloccata), non si aspettano i 2 minuti: entro una decina di secondi le modifiche riprendono e non viene ripristinato nulla; per ripristinare, carica di nuovo il file. Le impostazioni e le tabelle di un’altra versione del programma, che questa non conosce, non vengono ripristinate: la pagina le nomina alla fine, e le tabelle con righe già nella domanda.' }, { warn: 'Il ripristino sostituisce tutti i dati. Se il programma ha già qualcosa (atleti, iscritti, piani, corsi, sale, istruttori, eventi, passaggi, dispositivi o impostazioni cambiate, anche solo il tema, i formati regionali o il modello linguistico), prima chiede conferma e dice cosa c’è ora e cosa c’è nel file; su un programma vuoto ripristina subito. La lingua scelta resta quella di questo computer.' }] },
        {
          id: 'nuovo-computer',
          title: 'Passare a un computer nuovo',
          blocks: [
            {
              steps: [
                'Sul vecchio computer fai un backup completo.',
                `Prepara il programma sul nuovo ([Installazione](${M}installazione)).`,
                'Ripristina il backup sul nuovo computer.',
              ],
            },
          ],
        },
        { id: 'atleta-backup', title: 'Il backup di un solo atleta', blocks: [{ p: "Nelle impostazioni dell'atleta, **Esporta .qvbackup** salva quell'atleta da solo, se vuoi protetto da una passphrase, nel formato che legge l'app quorvi per il telefono. Se i dati dell'atleta sono troppi perché un'importazione li rilegga, il file non viene scritto e un avviso lo dice." }] },
      ],
    },
    {
      id: 'rete',
      slug: 'rete',
      title: 'Rete',
      description:
        'Più computer sugli stessi dati: il computer principale sempre acceso, le postazioni collegate, la rete locale e la VPN, e cosa succede quando un computer è spento.',
      intro: 'Più computer possono lavorare sugli stessi dati: un computer principale li tiene e gli altri si collegano.',
      sections: [
        { id: 'modalita', title: 'Tre modalità', blocks: [{ list: ['**Singolo**: il computer lavora sui propri dati.', '**Principale**: tiene i dati e lascia collegare le postazioni.', '**Postazione**: lavora sui dati del principale.'] }] },
        { id: 'principale', title: 'Il computer principale', blocks: [{ p: 'Il principale deve essere acceso, con il programma aperto, ogni volta che si usa una postazione.' }] },
        { id: 'stessa-rete', title: 'Stessa rete o sedi lontane', blocks: [{ p: 'Sulla stessa rete locale le postazioni raggiungono il principale direttamente; da altre sedi serve una VPN.' }] },
        { id: 'vpn', title: 'La VPN', blocks: [{ p: 'Una VPN come [Tailscale](https://tailscale.com) unisce computer in posti diversi come se fossero sulla stessa rete.' }] },
        { id: 'accendere', title: 'Accendere le postazioni', blocks: [{ p: 'Nelle **Impostazioni** del principale accendi **Postazioni collegate** nel riquadro Postazioni. Il riquadro elenca gli indirizzi su cui questo computer si raggiunge e le postazioni già collegate, con ultimo contatto e versione.' }] },
        { id: 'collegare', title: 'Collegare una postazione', blocks: [{ steps: ['Sul principale scegli **Collega una postazione**: compare un codice, valido 30 minuti e usabile una volta. Mandalo a chi collega la postazione.', 'Sulla postazione, nelle **Impostazioni**, scegli **Collega a un Bravon principale**, incolla il codice e dai un nome alla postazione.'] }, { warn: 'Finché resta collegata, i dati propri della postazione non sono visibili. Non vengono cancellati e tornano se la scolleghi; conviene esportarli prima.' }] },
        { id: 'casi', title: 'Quando il principale è spento o diverso', blocks: [{ p: "Quando il principale è spento, il programma lì è chiuso o la rete non va, la postazione mostra che il Bravon principale non risponde, con l'ultimo contatto e il pulsante **Riprova**. Quando i due computer hanno versioni diverse, chiede di aggiornare quello indicato. Quando il principale non riconosce più la postazione (l'ha scollegata, o ha un nuovo certificato), la finestra offre **Collega di nuovo**: la postazione si scollega e apre il modulo in cui incollare un codice nuovo del principale. Quando a quell'indirizzo il computer risponde ma Bravon non è in ascolto (chiuso, o con la porta cambiata dopo un ripristino), la finestra lo dice e offre sia **Riprova** sia **Collega di nuovo**. Quando le date dei due computer non concordano (l'orologio di questa postazione è sbagliato, oppure il principale ha fatto il suo certificato con l'orologio sbagliato), la finestra lo dice con la data che segna questo computer e le date in cui vale il certificato del principale: si correggono data e ora del computer sbagliato e si preme **Riprova**, senza un codice nuovo." }, { p: 'I messaggi e cosa fare sono in [Risoluzione dei problemi](/bravon/manuale/risoluzione-problemi#altro).' }] },
        { id: 'scollegare', title: 'Scollegare una postazione', blocks: [{ p: 'Scollegando, la postazione torna ai propri dati. Non viene cancellato nulla, né lì né sul principale.' }] },
      ],
    },
    {
      id: 'problemi',
      slug: 'risoluzione-problemi',
      title: 'Risoluzione dei problemi',
      description:
        'I problemi più comuni e i messaggi d’errore di quorvi Bravon, con la causa e cosa fare, divisi per argomento.',
      intro: 'Cerca nelle tabelle il messaggio che vedi.',
      sections: [
        {
          id: 'installazione',
          title: 'Installazione e avvio',
          blocks: [{ table: { head: ['Problema', 'Causa', 'Cosa fare'], rows: [['La finestra non si apre su un server', 'Non c’è una sessione grafica', 'Usa un computer con il desktop; per una prova su un server, `xvfb-run qv-bravon`.'], ['`apt` rifiuta il pacchetto', 'Il sistema non è Debian 12 a 64 bit, o il nome del file è scritto senza `./` davanti', 'Controlla il sistema e ripeti il comando di [Il pacchetto .deb](/bravon/manuale/installazione#deb).']] } }],
        },
        {
          id: 'aggiornamenti',
          title: 'Aggiornamenti',
          blocks: [
            {
              table: {
                head: ['Messaggio', 'Causa', 'Cosa fare'],
                rows: [
                  ['«Non riesco a controllare gli aggiornamenti. Controlla la connessione e riprova.»', 'Niente connessione a internet, o il server degli aggiornamenti non ha risposto.', 'Controlla la connessione e riprova più tardi.'],
                  ["«L'aggiornamento non è andato a buon fine: riprova.»", 'Il download o l’installazione non sono riusciti.', 'Riprova; la versione installata continua a funzionare.'],
                ],
              },
            },
          ],
        },
        {
          id: 'import',
          title: 'Import, backup e dati dal telefono',
          blocks: [
            {
              table: {
                head: ['Messaggio', 'Causa', 'Cosa fare'],
                rows: [
                  ['«Passphrase errata.»', 'La passphrase non è quella usata per il backup.', 'Riscrivila, attento alle maiuscole.'],
                  ['«File non valido o corrotto.»', 'Il file non è un backup o è danneggiato.', 'Esporta di nuovo il backup.'],
                  ['«Ripristino non riuscito: …»', 'Il backup è integro ma qualcosa non si può ripristinare (il motivo segue i due punti: un valore, con tabella, colonna e riga, che il programma non sa leggere, come una data che non esiste), oppure manca spazio su disco. Non è cambiato nulla.', 'Leggi il motivo: se è lo spazio, liberane nella cartella dei dati e riprova; se è un valore, correggilo nel programma che ha scritto il backup ed esportalo di nuovo.'],
                  ['«Versione di formato non supportata.»', 'Il backup è stato fatto da una versione più recente.', 'Aggiorna il programma.'],
                  ["«Errore durante l'esportazione»", 'Il file di backup non si è potuto scrivere.', 'Controlla lo spazio libero su disco e riprova.'],
                  ['«Backup esportato, ma il suo ripristino rifiuterà … valori salvati da una versione precedente: li trovi elencati in Impostazioni › Backup.»', 'Il file è salvato, ma contiene valori che una versione precedente del programma aveva accettato e che questa non sa leggere; il ripristino di questo file li rifiuterebbe. Sotto il pulsante di esportazione un elenco li nomina tutti, uno per riga, con tabella, colonna e riga.', 'Correggi quei valori (per esempio la data di nascita del socio indicato) ed esporta di nuovo il backup; chiudi l\'elenco quando hai finito.'],
                  ['«Valori salvati da una versione precedente che questa versione non sa leggere (…); ciascuno si legge come mancante:»', 'Alla prima apertura dei dati di una versione precedente il programma ha riscritto nella sua forma ciò che ha un significato chiaro (una data come 2026-1-1) e ha trovato valori scritti da una persona che non sa leggere (una data che non esiste, un intervallo di 0): li conserva com\'erano, ogni schermata li legge come mancanti, e l\'elenco nella scheda Backup delle Impostazioni li nomina.', 'Correggili dove il programma li mostra (per esempio la scheda del socio o la serie in agenda); fino ad allora il ripristino di un backup li rifiuta. Chiuso, l\'elenco non torna finché non cambia.'],
                  ['«Nessuna sessione trovata con questo codice.»', 'Il codice è sbagliato o la sessione sul telefono è finita.', 'Controlla il codice sul telefono e riprova.'],
                  ['«Dati corrotti durante il trasferimento. Riprova con un nuovo codice.»', 'Il trasferimento dal telefono si è danneggiato.', 'Avvia una nuova sessione sul telefono.'],
                  ['«Backup troppo grande (oltre 50 MB).»', 'Il backup del telefono è più grande di quanto porta un sync.', 'Esportalo come file e caricalo nella pagina Importa.'],
                  ['«File FIT troppo grande da importare: il programma legge file fino a 32 MiB e 700.000 messaggi (una settimana a un punto al secondo, con i giri).»', "Il file supera quanto il programma legge di un'attività.", "Dall'app dell'orologio esporta una parte più breve dell'attività."],
                  ["«Attività troppo lunga per tenerla come una sola sessione: campioni e posizioni occuperebbero più di 126 MiB. Esporta una parte più breve dall'app dell'orologio.»", "L'attività ha più punti di quanti ne tiene una sessione (più di una settimana a un punto al secondo).", "Dall'app dell'orologio esporta una parte più breve dell'attività."],
                  ['«File FIT non valido.»', 'Il file è danneggiato o non è un file FIT.', "Esportalo di nuovo dall'app dell'orologio."],
                ],
              },
            },
          ],
        },
        {
          id: 'database',
          title: 'Il database',
          blocks: [
            {
              table: {
                head: ['Messaggio', 'Causa', 'Cosa fare'],
                rows: [
                  [
                    '«Un altro programma ha cambiato il database»',
                    "Mentre Bravon lavorava, un altro programma ha accorciato, sostituito o rimesso al suo posto uno dei file del database (`bravon.db`, `bravon.db-wal`, `bravon.db-shm`), per esempio un programma di backup o di sincronizzazione che ripristina una copia, oppure il disco non legge più una parte del file. Per non perdere dati Bravon non salva più nulla finché non viene chiuso, e rifiuta ogni operazione; il messaggio del programma (nel terminale da cui è partito) dice quale file e che cosa ha trovato.",
                    `Chiudi Bravon e aprilo di nuovo (anche se la reception lo sta usando: le postazioni collegate e i tablet riprendono da soli). All'apertura il programma controlla il file: se lo trova sano tutto riprende, con ogni modifica che aveva salvato. Togli dalla cartella dei dati il programma che l'ha cambiata, o escludila dal suo lavoro.`,
                  ],
                  [
                    "Dopo una chiusura improvvisa Bravon si apre senza dati: ogni pagina dà errore, e il messaggio del programma dice «il controllo del file all'apertura (quick_check) ha trovato danni: …; ripristina l'ultimo backup»",
                    "All'apertura dopo una chiusura improvvisa (un blocco, la corrente mancata) o dopo il caso sopra, il controllo del file ha trovato il database danneggiato. Il programma non lo apre, per non lavorare su dati guasti.",
                    `Ripristina l'ultimo backup completo: chiudi Bravon; sposta insieme \`bravon.db\`, \`bravon.db-wal\` e \`bravon.db-shm\` (quelli presenti) dalla cartella dei dati (vedi [Dove stanno i dati](${M}installazione#dati)) in un'altra cartella, e conservali; apri Bravon, che parte vuoto, e ripristina il backup come in [Ripristinare](${M}backup-e-cambio-computer#ripristinare). Non spostare uno solo dei tre file: vanno sempre insieme.`,
                  ],
                ],
              },
            },
          ],
        },
        {
          id: 'palestra',
          title: 'Iscritti, abbonamenti e agenda',
          blocks: [
            {
              table: {
                head: ['Messaggio', 'Causa', 'Cosa fare'],
                rows: [
                  ["«Si sovrappone a un'altra sospensione.»", "Le date della nuova sospensione cadono dentro un'altra.", 'Scegli date fuori dalla sospensione esistente.'],
                  ["«C'è una sospensione in corso: riprendi l'abbonamento prima di rinnovarlo.»", "L'abbonamento è sospeso.", 'Riprendilo, poi rinnova.'],
                  ['«Questo codice fiscale appartiene già a un altro iscritto.»', 'Esiste un iscritto con lo stesso codice fiscale.', 'Cerca quell’iscritto, magari archiviato, invece di aggiungerne uno nuovo.'],
                  ["«Le date si sovrappongono a un altro abbonamento dell'iscritto.»", "Il nuovo abbonamento cade dentro uno che l'iscritto ha già.", "Scegli un inizio dopo la scadenza attuale, oppure usa Rinnova."],
                  ['«Questo piano non è più in vendita.»', 'Il piano è segnato Non in vendita.', 'Scegli un altro piano o rimettilo in vendita in Piani.'],
                  ['«Ci sono lezioni passate con prenotazioni: modifica o cancella da oggi in poi.»', 'La modifica toccherebbe lezioni già tenute.', 'Applica la modifica da oggi in poi.'],
                  ["«L'iscritto è già prenotato a questa lezione.»", 'La prenotazione esiste già.', 'Non serve fare nulla.'],
                  ['«Questo atleta è già collegato a un altro iscritto.»', 'Un atleta si collega a un solo iscritto.', "Togli prima l'altro collegamento."],
                ],
              },
            },
          ],
        },
        {
          id: 'ingressi',
          title: 'Ingressi e tablet',
          blocks: [
            {
              table: {
                head: ['Messaggio', 'Causa', 'Cosa fare'],
                rows: [
                  ["«Accendi «Tablet all'ingresso» per collegare un dispositivo.»", 'Il server degli ingressi è spento.', "Accendi Tablet all'ingresso nelle Impostazioni."],
                  ['«Dispositivo non collegato.»', 'Il tablet non è (o non è più) collegato a questo computer.', `Collegalo di nuovo: [Collegare il tablet all'ingresso](${M}ingressi-e-tablet#tablet).`],
                ],
              },
            },
          ],
        },
        {
          id: 'analisi',
          title: 'Analisi e report',
          blocks: [
            { p: `Per i report AI controlla le impostazioni del server in [Ollama](${M}analisi-e-report-ai#ollama).` },
            {
              table: {
                head: ['Messaggio', 'Causa', 'Cosa fare'],
                rows: [
                  [
                    "«Il server del modello non risponde o ha chiuso la connessione: controlla che sia avviato e che l'indirizzo nelle impostazioni sia giusto, poi riprova.»",
                    "Il server non è avviato, l'indirizzo nelle impostazioni non è il suo, oppure la connessione si è interrotta mentre il report arrivava.",
                    `Avvia il server (se è su un altro computer, che sia acceso e raggiungibile), controlla l'indirizzo in [Ollama](${M}analisi-e-report-ai#ollama) e riprova.`,
                  ],
                  [
                    "«La risposta del server del modello non è comprensibile: controlla nelle impostazioni che l'indirizzo sia quello di un server compatibile con Ollama.»",
                    "All'indirizzo risponde un altro programma (una pagina web, un altro servizio), non un server compatibile con Ollama.",
                    "Correggi l'indirizzo nelle impostazioni: per Ollama sullo stesso computer è `http://localhost:11434`.",
                  ],
                  ['«La risposta del server del modello si è interrotta prima della fine: riprova.»', 'La risposta del server si è fermata prima della fine: il testo a metà non viene salvato e resta il report di prima.', 'Riprova; se succede spesso, controlla il server del modello.'],
                  ['«Errore LLM: …»', "Il testo dopo i due punti è l'errore del server stesso, per esempio un modello che non c'è o memoria che non basta.", 'Leggi il messaggio; controlla il modello scelto nelle impostazioni e il server.'],
                ],
              },
            },
          ],
        },
        {
          id: 'altro',
          title: 'Altri casi',
          blocks: [
            {
              table: {
                head: ['Messaggio', 'Causa', 'Cosa fare'],
                rows: [
                  ['«Il principale non è raggiungibile: controlla che sia acceso, con Bravon aperto, e che la VPN sia attiva.»', 'Il principale è spento, il programma è chiuso o la rete non va.', 'Accendilo, apri il programma, controlla la VPN.'],
                  ['«Bravon ha versioni diverse qui e sul principale: aggiorna il PC principale.»', 'Il principale ha una versione più vecchia di questa postazione.', 'Aggiorna il principale.'],
                  ['«Bravon ha versioni diverse qui e sul principale: aggiorna questa postazione.»', 'Questa postazione ha una versione più vecchia del principale.', 'Aggiorna questa postazione.'],
                  ['«Il codice di collegamento non è valido o è scaduto: chiedine uno nuovo sul principale.»', 'Il codice ha più di 30 minuti o è già stato usato.', 'Genera un nuovo codice.'],
                  ['«Sul principale le postazioni sono spente: accendile dalle Impostazioni.»', 'Sul principale le postazioni collegate sono spente.', 'Accendile nelle Impostazioni del principale.'],
                  ['«Il principale non riconosce più questa postazione: scollegala e collegala di nuovo.»', 'Il principale ha scollegato questa postazione, o ha un nuovo certificato.', 'Scegli **Collega di nuovo** e incolla un codice nuovo generato sul principale.'],
                  ['«Il certificato del principale non corrisponde a quello del collegamento: scollega la postazione e collegala di nuovo.»', 'Sul principale è stato creato un nuovo certificato, oppure a quell\'indirizzo risponde un altro computer.', 'Scegli **Collega di nuovo** e incolla un codice nuovo generato sul principale.'],
                  ['«L\'operazione inviata prima, rimasta senza risposta, potrebbe essere già stata eseguita sul principale, che non ne ha più traccia (ripristinato, un altro principale, questo PC reinstallato o dopo più di 23 ore): controlla prima di ripeterla.»', 'Un\'operazione era rimasta senza risposta e il principale non può più dire se l\'ha eseguita.', 'Controlla sul principale se c\'è già (per esempio l\'iscritto o la vendita), poi ripetila solo se manca.'],
                  ['«Un\'operazione identica è stata eseguita sul principale il 17/12/2026 11:51, ma la risposta non è arrivata a questa pagina prima che Bravon si chiudesse. Controlla che ci sia: se manca, ripetila e verrà eseguita.»', 'Il principale ha eseguito l\'operazione, ma Bravon su questa postazione si è chiuso (o il computer si è spento) prima di mostrarne l\'esito.', 'Controlla sul principale se c\'è (per esempio l\'iscritto o la vendita): se manca, ripetila e verrà eseguita.'],
                  ['«Il computer all\'indirizzo 192.168.1.20:8787 risponde, ma Bravon non è in ascolto lì: forse è chiuso, oppure la sua porta degli ingressi è cambiata (ad esempio dopo un ripristino). Controlla che Bravon sia aperto sul principale con le postazioni accese; se lo è, collega di nuovo questa postazione con un codice nuovo.»', 'Il computer del principale è acceso, ma a quell\'indirizzo nessun programma accetta collegamenti: Bravon è chiuso o ha le postazioni spente, oppure la porta degli ingressi è cambiata (un backup ripristinato che ne indica un\'altra, o le impostazioni).', 'Apri Bravon sul principale e controlla che le postazioni siano accese, poi **Riprova**; se la porta è cambiata, scegli **Collega di nuovo** e incolla un codice nuovo del principale.'],
                  ['«Questo computer segna 01/01/2001 12:00, ma il certificato del principale vale dal 16/12/2026 01:00 al 24/02/2029 01:00: le date dei due computer non concordano. Controlla data e ora di questo computer e del principale, poi riprova: un nuovo codice di collegamento non serve.»', 'L\'orologio di questa postazione è indietro (per esempio la batteria dell\'orologio è scarica) o avanti di anni, oppure il principale ha fatto il suo certificato mentre il suo orologio era avanti: il certificato del principale risulta non ancora valido o scaduto.', 'Correggi data e ora del computer sbagliato (o attiva l\'ora automatica), poi **Riprova**. Non serve un codice nuovo: corretto l\'orologio, il principale rifà da solo il suo certificato entro mezzo minuto.'],
                  ['«Il principale non accetta per 15 minuti le richieste di questo PC: ne ha ricevute troppe sbagliate da qui, per esempio codici di collegamento errati da un browser o da un tablet su questo PC. Aspetta la fine del blocco e controlla chi prova a collegarsi da questo PC.»', 'Da questo computer sono arrivate al principale troppe richieste rifiutate (per esempio una pagina del tablet aperta qui con un codice sbagliato): il principale blocca il suo indirizzo per 15 minuti.', 'Aspetta l\'ora indicata: la postazione riprova da sola. Poi controlla chi prova a collegarsi da questo PC.'],
                  ['«Sul principale è in corso un ripristino: puoi consultare i dati, le modifiche riprendono quando finisce.»', 'Sul principale si sta ripristinando un backup.', 'Consulta pure i dati; riprova le modifiche quando il ripristino è finito.'],
                  ["«Nessun programma di questo computer ha potuto aprire il collegamento. Copia l'indirizzo: …»", 'Su questo computer non c’è un programma di posta (per un indirizzo email) o un browser (per un indirizzo web) che apra il collegamento.', "Scegli **Copia** nell'avviso e incolla l'indirizzo nel programma che usi, oppure installa un programma di posta o un browser."],
                ],
              },
            },
          ],
        },
      ],
    },
  ],
}
